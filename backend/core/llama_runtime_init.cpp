#include "backend/core/llama_runtime_init.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <llama.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace kestrane {

void init_llama_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Searches the executable's folder and the working folder. In the static build the CPU
    // back-end is compiled in and this finds nothing more.
    ggml_backend_load_all();
    if (ggml_backend_dev_count() == 0) {
      // Portable build run from elsewhere (a tool, a test): the CPU variants sit beside
      // libllama.so, so look there too.
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(&llama_backend_init), &info) != 0 &&
          info.dli_fname != nullptr) {
        const std::string dir = std::filesystem::path(info.dli_fname).parent_path().string();
        ggml_backend_load_all_from_path(dir.c_str());
      }
    }
    llama_backend_init();
  });
}

}  // namespace kestrane
