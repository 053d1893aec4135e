#pragma once

// The production ModelRuntime: Gemma 4 GGUF models run by llama.cpp on the CPU.
//
// - A model folder holds one target *.gguf (the first part of a split set) and optionally an
//   mmproj*.gguf; a path to a .gguf file works too. Local files only.
// - The processor stands for the model's tokenizer and a chat template llama.cpp recognises
//   as Gemma 4's; the image/video/feature parts are read from the projector's metadata when
//   a projector file is present (its weights are never loaded).
// - Prompt cache: KV cells are tied to the exact tokens that produced them, so every
//   generation, also the first after a reset (a new PromptCache object), reuses the longest
//   token-identical prefix of what the context holds and evaluates only the rest; the cache is
//   cut at the first differing token. Reuse changes where the work happens, not what is
//   computed. With a window-sized sliding-window cache, a prefix is reused only where the
//   window's cells are still there.
// - Several prompt states live side by side, so the chat's prefix survives the router, title
//   and summary calls with their own system prompts: PROMPT_STATES llama.cpp sequences in one
//   unified KV cache of the context size. A prefix copied between them shares its cells, so
//   peak memory stays that of one context. Idle states cost the running one little: attention
//   spans every used cell, but flash attention skips the masked ones, and on the E2B shape a
//   chat's prefill and generation beside three 2k-token states measured within the noise of
//   one state alone (bench_session's BM_ChatBesideHiddenStates). Saving states out with
//   llama_state_seq_get_data/set_data instead would copy each prefix in and out on every
//   switch and hold the copies on top of the cache. The least recently used state gives way
//   when a generation needs its cells.
// - KV bits 8 → q8_0, 4 → q4_0 (flash attention on); other widths are a ValueError.
// - A "gemma4-assistant" drafter runs as multi-token prediction ("mtp") over the target's KV.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model_files.h"
#include "backend/core/model_runtime.h"

namespace kestrane {

struct LlamaRuntimeConfig {
  int context_size = 32768;  // tokens; capped at the model's training context
  int threads = 0;           // 0 = the number of physical cores
  // Load-time defaults of the context, so the first generation need not rebuild it. A
  // generation asking for something else rebuilds the context (and loses the cache).
  std::optional<double> kv_bits;
  long long prefill_step_size = 512;
  // Keep the sliding-window layers' cache at full context size: costs memory, but any
  // cached prefix can then be reused. Off: only the last window is kept and going back past
  // it means evaluating the prompt again.
  bool full_sliding_window_cache = true;

  // MODEL_CONTEXT_SIZE and MODEL_THREADS (positive integers) and MODEL_SWA_FULL ("0" = off)
  // over the defaults; throws ValueError naming a variable that does not read.
  static LlamaRuntimeConfig from_environment();
};

// The seven Gemma 4 channel and tool tokens that llama.cpp does not treat as control tokens;
// hidden with the control tokens when special tokens are not shown.
extern const char* const GEMMA4_HIDDEN_TOKENS[7];

class LlamaRuntime : public ModelRuntime {
 public:
  explicit LlamaRuntime(LlamaRuntimeConfig config = {});
  ~LlamaRuntime() override;

  const LlamaRuntimeConfig& config() const { return config_; }

  LoadedModel load(const std::string& model_path) override;
  std::shared_ptr<PromptCache> new_prompt_cache() override;
  LoadedDrafter load_drafter(const std::string& draft_model_path,
                             const std::optional<std::string>& kind) override;
  void validate_drafter_compatibility(RuntimeModel& model, RuntimeDrafter& drafter,
                                      const std::string& kind) override;
  void disable_generate_progress() override;
  std::string apply_chat_template(RuntimeModel& model, RuntimeProcessor& processor,
                                  const std::vector<PromptMessage>& messages,
                                  bool enable_thinking) override;
  std::unique_ptr<GenerationStream> stream_generate(RuntimeModel& model,
                                                    RuntimeProcessor& processor,
                                                    const std::string& prompt,
                                                    const GenerationArguments& args) override;

  // Inspection for tests and benchmarks: the prompt's tokens as the model sees them, the
  // model's begin-of-sequence token, and how many prompt tokens the last generation on
  // `model` took from the cache.
  static std::vector<int32_t> prompt_tokens(RuntimeModel& model, const std::string& prompt);
  static int32_t bos_token(RuntimeModel& model);
  static size_t last_reused_tokens(RuntimeModel& model);
  static size_t cached_tokens(RuntimeModel& model);
  // Forgets every prompt state, so the next generation evaluates its prompt in full (the cold
  // reference of tests and benchmarks).
  static void drop_prompt_states(RuntimeModel& model);

 private:
  LlamaRuntimeConfig config_;
};

}  // namespace kestrane
