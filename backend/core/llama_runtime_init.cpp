#include "backend/core/llama_runtime_init.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <llama.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/common/text.h"
#include "log.h"

namespace kestrane {

namespace {

std::mutex g_log_mutex;
std::string g_first_error;

// Warnings llama.cpp gives on every Gemma 4 load with our settings, real model or not: its
// own handling of the Gemma 4 vocabulary, and the full-size sliding-window cache we ask for
// (MODEL_SWA_FULL). Nothing in them is for the user to act on.
constexpr std::string_view EXPECTED_WARNINGS[] = {
    "special_eog_ids contains '<|tool_response>', removing '</s>' token from EOG list",
    "using full-size SWA cache",
};

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN) return;
  if (level == GGML_LOG_LEVEL_WARN) {
    for (std::string_view expected : EXPECTED_WARNINGS) {
      if (std::string_view(text).find(expected) != std::string_view::npos) return;
    }
  }
  std::fputs(text, stderr);
  if (level == GGML_LOG_LEVEL_ERROR) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_first_error.empty()) g_first_error = strip(text);
  }
}

}  // namespace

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

void install_quiet_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    common_log_set_verbosity_thold(LOG_LEVEL_WARN);
  });
}

void clear_first_error() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_first_error.clear();
}

std::string with_first_error(std::string message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_first_error.empty()) message += " (" + g_first_error + ")";
  return message;
}

}  // namespace kestrane
