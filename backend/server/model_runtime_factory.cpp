/*
 * Derives the runtime settings from the server options and passes both on.
 */
#include "backend/server/model_runtime_factory.h"

namespace kestrane {

std::shared_ptr<ModelRuntime> make_model_runtime(const ServerOptions& args) {
  return make_model_runtime(model_runtime_settings(args), args);
}

}  // namespace kestrane
