#pragma once

// The seam between the model session and the library that runs the model. Production uses
// LlamaRuntime (llama.cpp); tests use a scripted fake. Every operation may throw a TypedError
// (or another std::exception); the session turns that into an "error" event.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/generation_types.h"

namespace kestrane {

// One message of the list the chat template renders.
struct PromptMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  bool operator==(const PromptMessage&) const = default;
};

// The loaded target model.
class RuntimeModel {
 public:
  virtual ~RuntimeModel() = default;
  // The configuration's model type ("gemma4" for a Gemma 4 model); nullopt when unknown.
  virtual std::optional<std::string> model_type() const = 0;
};

// What renders and tokenises prompts for the model, plus its optional media parts.
class RuntimeProcessor {
 public:
  virtual ~RuntimeProcessor() = default;
  // Names what implements the processor (see GEMMA4_PROCESSOR_IMPLEMENTATION).
  virtual std::string implementation_name() const = 0;
  // "tokenizer", "image_processor", "video_processor" or "feature_extractor".
  virtual bool has_part(std::string_view part) const = 0;
};

// A loaded speculative-decoding drafter.
class RuntimeDrafter {
 public:
  virtual ~RuntimeDrafter() = default;
};

// The prompt-prefix cache handed to every generation; the runtime keeps what it needs in it.
// The session replaces the object to ask for a cold start.
class PromptCache {
 public:
  virtual ~PromptCache() = default;
};

// llama.cpp has no vision-feature cache (no image ever reaches the model here); the session
// still owns one per load so the lifecycle stays the same if media input arrives later.
struct VisionFeatureCache {};

struct LoadedModel {
  std::shared_ptr<RuntimeModel> model;
  std::shared_ptr<RuntimeProcessor> processor;
};

struct LoadedDrafter {
  std::shared_ptr<RuntimeDrafter> drafter;
  std::string kind;  // as the runtime resolved it, e.g. "mtp"
};

// Named arguments of one streamed generation, read from the session's settings snapshot with
// the call's overrides laid over them.
struct GenerationArguments {
  long long max_tokens = 0;
  double temperature = 0.0;  // <= 0: greedy
  double top_p = 1.0;
  long long top_k = 0;  // <= 0: off
  double repetition_penalty = 1.0;
  long long repetition_context_size = 0;
  long long prefill_step_size = 512;
  bool enable_thinking = false;
  bool skip_special_tokens = true;
  std::shared_ptr<PromptCache> prompt_cache_state;
  std::shared_ptr<VisionFeatureCache> vision_cache;
  std::optional<double> kv_bits;  // with kv_quant_scheme, or neither
  std::optional<std::string> kv_quant_scheme;
  std::shared_ptr<RuntimeDrafter> draft_model;  // with draft_kind, or neither
  std::optional<std::string> draft_kind;
  std::optional<long long> draft_block_size;  // only with a drafter
  // Asked between prefill steps and decode steps; true = stop working soon. May be empty.
  std::function<bool()> should_stop;

  // The named arguments as the runtime receives them (for logs and tests): the always-passed
  // keys, then "kv_bits"/"kv_quant_scheme" and "draft_kind"/"draft_block_size" when passed.
  // "draft_model" shows as true when a drafter is passed.
  Json to_json() const;
};

// A running generation. Destroying it abandons the rest of the work.
class GenerationStream {
 public:
  virtual ~GenerationStream() = default;
  // The next chunk, or nullopt at the end.
  virtual std::optional<GenerationChunk> next() = 0;
  // True when the stream ended early because should_stop answered true.
  virtual bool cancelled() const { return false; }
};

class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;

  // Loads the model folder (or model file); throws FileNotFoundError / RuntimeError /
  // ValueError / MemoryError with a message naming what failed.
  virtual LoadedModel load(const std::string& model_path) = 0;
  // An empty prompt-prefix cache.
  virtual std::shared_ptr<PromptCache> new_prompt_cache() = 0;
  // Loads a drafter; `kind` absent lets the runtime infer it from the drafter itself.
  virtual LoadedDrafter load_drafter(const std::string& draft_model_path,
                                     const std::optional<std::string>& kind) = 0;
  // Returns normally when the drafter can run beside `model`, else throws.
  virtual void validate_drafter_compatibility(RuntimeModel& model, RuntimeDrafter& drafter,
                                              const std::string& kind) = 0;
  // Keeps the library quiet on the console during generation; installing it more than once
  // has no further effect.
  virtual void disable_generate_progress() = 0;
  // The prompt text rendered by the model's chat template, with the thinking switch applied.
  virtual std::string apply_chat_template(RuntimeModel& model, RuntimeProcessor& processor,
                                          const std::vector<PromptMessage>& messages,
                                          bool enable_thinking) = 0;
  // Starts one generation. Work may begin here or in the first next().
  virtual std::unique_ptr<GenerationStream> stream_generate(RuntimeModel& model,
                                                            RuntimeProcessor& processor,
                                                            const std::string& prompt,
                                                            const GenerationArguments& args) = 0;
};

inline Json GenerationArguments::to_json() const {
  Json out = Json::object();
  out["max_tokens"] = max_tokens;
  out["temperature"] = temperature;
  out["top_p"] = top_p;
  out["top_k"] = top_k;
  out["repetition_penalty"] = repetition_penalty;
  out["repetition_context_size"] = repetition_context_size;
  out["prefill_step_size"] = prefill_step_size;
  out["enable_thinking"] = enable_thinking;
  out["skip_special_tokens"] = skip_special_tokens;
  out["prompt_cache_state"] = prompt_cache_state != nullptr;
  out["vision_cache"] = vision_cache != nullptr;
  if (kv_bits) {
    out["kv_bits"] = *kv_bits;
    out["kv_quant_scheme"] = kv_quant_scheme ? Json(*kv_quant_scheme) : Json(nullptr);
  }
  if (draft_model) {
    out["draft_model"] = true;
    out["draft_kind"] = draft_kind ? Json(*draft_kind) : Json(nullptr);
    if (draft_block_size) out["draft_block_size"] = *draft_block_size;
  }
  return out;
}

// What a complete Gemma 4 processor reports as its implementation: the model's own tokenizer
// and a chat template that llama.cpp recognises as Gemma 4's.
inline constexpr const char* GEMMA4_PROCESSOR_IMPLEMENTATION =
    "llama.cpp gemma4 tokenizer and chat template";

}  // namespace kestrane
