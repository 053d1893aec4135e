#pragma once
// The production model runtime (llama.cpp), for any front end: the runtime's own three
// settings beside the session settings it starts its first context with.
#include <memory>
#include <optional>

#include "backend/core/gemma_session.h"
#include "backend/core/model_runtime.h"

namespace kestrane {

// Absent values keep the runtime's defaults.
struct ModelRuntimeSettings {
  std::optional<int> context_size;
  std::optional<long long> threads;  // absent: the number of physical cores
  std::optional<bool> full_sliding_window_cache;
};

// Never throws for a bad configuration: a runtime that cannot be configured is returned as
// one whose every load fails with that error, so the caller still starts and reports the
// failed load where it reports any other.
std::shared_ptr<ModelRuntime> make_model_runtime(const ModelRuntimeSettings& runtime,
                                                 const GemmaSessionSettings& session);

}  // namespace kestrane
