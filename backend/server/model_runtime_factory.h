#pragma once
// The production model runtime: llama.cpp, configured from the server options.
#include <memory>

#include "backend/core/model_runtime.h"
#include "backend/server/server_options.h"

namespace kestrane {

// Never throws for a bad configuration: a runtime that cannot be configured is returned as
// one whose every load fails with that error, so the server still starts and reports the
// failed load through its model status.
std::shared_ptr<ModelRuntime> make_model_runtime(const ServerOptions& args);

}  // namespace kestrane
