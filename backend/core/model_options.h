#pragma once
// The model settings every front end takes as options: one row each, with the values the
// session and the runtime accept, so the backend and the terminal client refuse a value alike
// and in the same words. Each program puts the rows into its own option table.
#include <optional>
#include <string>
#include <vector>

#include "backend/common/option_table.h"
#include "backend/core/gemma_session.h"
#include "backend/core/llama_runtime.h"
#include "backend/core/model_runtime_factory.h"

namespace kestrane {

// The model runtime's own settings (environment only).
struct ModelRuntimeOptions {
  int model_context_size = LlamaRuntimeConfig{}.context_size;
  std::optional<long long> model_threads;  // none: the number of physical cores
  int model_swa_full = LlamaRuntimeConfig{}.full_sliding_window_cache;  // 0 or 1
};

ModelRuntimeSettings model_runtime_settings(const ModelRuntimeOptions& options);

// The web-search providers, as the search-provider option names them.
std::vector<std::string> web_search_provider_choices();

// --temperature to --show-special-tokens, in the order the programs list them.
std::vector<OptionRow<GemmaSessionSettings>> session_option_rows();
// MODEL_CONTEXT_SIZE, MODEL_THREADS and MODEL_SWA_FULL.
std::vector<OptionRow<ModelRuntimeOptions>> model_runtime_option_rows();

}  // namespace kestrane
