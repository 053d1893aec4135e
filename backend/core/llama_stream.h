#pragma once

// What LlamaRuntime hands between its operations: the loaded target model with its llama.cpp
// context and prompt-cache record, the drafter's context beside it, and one streamed
// generation over them (prefill with prompt-prefix reuse, plain or speculative decoding).
// Internal to the llama runtime; nothing outside backend/core/llama_* includes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

#include "backend/core/model_runtime.h"
#include "chat.h"
#include "sampling.h"

namespace kestrane {

// Drafts longer than this buy nothing on a CPU and only grow the verification batch.
inline constexpr long long MAX_DRAFT_BLOCK = 16;
inline constexpr long long DEFAULT_DRAFT_BLOCK = 3;

// Prompt states the context keeps side by side (llama.cpp sequences in one unified KV cache):
// the chat's and those of the hidden calls with their own system prompts.
inline constexpr int PROMPT_STATES = 4;

// One prompt state: the tokens whose cells a sequence holds, in order from position 0.
struct CachedSequence {
  std::vector<llama_token> tokens;
  uint64_t last_used = 0;  // 0 = never used
};

struct ContextShape {
  ggml_type kv_type = GGML_TYPE_F16;
  int n_batch = 512;
  bool operator==(const ContextShape&) const = default;
};

class LlamaModel : public RuntimeModel {
 public:
  std::optional<std::string> model_type() const override { return architecture; }

  llama_model_ptr model;
  llama_context_ptr ctx;
  ContextShape shape;
  common_chat_templates_ptr templates;
  const llama_vocab* vocab = nullptr;
  std::string architecture;
  std::string file;
  int n_ctx = 0;
  int threads = 1;
  bool swa_full = true;
  std::set<llama_token> hidden_tokens;
  std::string bos_text;

  // The prompt states held in `ctx` (PROMPT_STATES of them once it exists), the one the last
  // generation ran in, and how many of its prompt tokens came from the cache.
  std::vector<CachedSequence> sequences;
  int active = 0;
  uint64_t uses = 0;
  size_t last_reused = 0;

  // Empties the target's memory (and the drafter's, when given): every prompt state.
  void clear_memory(llama_context* draft_ctx);
  // Drops one prompt state's cells.
  void forget(int seq, llama_context* draft_ctx);
  // Drops the least recently used prompt state other than `keep` that holds cells; false
  // when there is none.
  bool evict_one(int keep, llama_context* draft_ctx);
  // (Re)creates the context when it is missing or of another shape; the cache is lost then.
  void make_context(const ContextShape& wanted);
};

class LlamaDrafter : public RuntimeDrafter {
 public:
  llama_model_ptr model;
  std::string file;
  std::string architecture;
  llama_context_ptr ctx;              // MTP context over the target's memory
  llama_context* bound_to = nullptr;  // the target context `ctx` was made for

  // Makes the drafter's context over the target's current context (again when it changed).
  void bind(LlamaModel& target);
};

// The sampler of one generation of `prompt` on `model`: the repetition penalty over the recent
// tokens (the prompt's among them), then the pick: the top token at temperature 0 or below,
// else top-k, top-p and temperature before a draw.
common_sampler_ptr make_llama_sampler(const llama_model* model, const GenerationArguments& args,
                                      const std::vector<llama_token>& prompt);

// One generation of `prompt` (tokens, not empty, shorter than the context) on `model`, with
// `drafter` bound to it when not null. Work starts at the first next().
std::unique_ptr<GenerationStream> make_llama_stream(LlamaModel& model, LlamaDrafter* drafter,
                                                    std::vector<llama_token> prompt,
                                                    const GenerationArguments& args);

}  // namespace kestrane
