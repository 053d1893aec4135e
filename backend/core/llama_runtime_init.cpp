#include "backend/core/llama_runtime_init.h"

#include <ggml-backend.h>
#include <llama.h>

#include <mutex>

namespace kestrane {

void init_llama_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    // In the static build the CPU back-end is already registered and this finds nothing more.
    ggml_backend_load_all();
    llama_backend_init();
  });
}

}  // namespace kestrane
