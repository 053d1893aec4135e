#include "backend/server/model_runtime_factory.h"

namespace kestrane {

std::shared_ptr<ModelRuntime> make_model_runtime(const ServerOptions& args) {
  ModelRuntimeSettings runtime;
  runtime.context_size = args.model_context_size;
  runtime.threads = args.model_threads;
  runtime.full_sliding_window_cache = args.model_swa_full != 0;
  return make_model_runtime(runtime, args);
}

}  // namespace kestrane
