#pragma once
// The production model runtime, configured from the server options.
#include <memory>

#include "backend/core/model_runtime_factory.h"
#include "backend/server/server_options.h"

namespace kestrane {

// The core's runtime over the options' three runtime settings and their session settings.
std::shared_ptr<ModelRuntime> make_model_runtime(const ServerOptions& args);

}  // namespace kestrane
