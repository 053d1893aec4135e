#pragma once

// The one object through which the backend drives the model: its settings, a lazy load of
// the model (and optionally a speculative drafter), the prompt-prefix cache and one streamed
// generation at a time, reported as GenerationEvents (see generation_types.h).
//
// Threads: ensure_loaded, apply_pending_reset and generate run only on the generating thread
// (the engine's worker). reset_cache, settings()/update_settings() and the loaded-state
// readers are safe from any thread: the loaded state is published whole, so a reader sees
// either nothing or a complete model/processor pair (and likewise for the drafter), and a
// generation reads the settings once, as one snapshot.
//
// For the engine:
//   - warm-up: session.ensure_loaded(sink) (throws on failure; status events go to sink);
//   - a job:   session.generate(completed, model_text, *stop, sink, false, options, override)
//              never throws; the last event put on sink is "done", "stopped" or "error";
//   - status:  is_loaded(), base_loaded(), draft_loaded(), resolved_draft_kind(), settings();
//   - resets:  reset_cache() from any thread takes effect at the next generation.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/generation_types.h"
#include "backend/core/model_runtime.h"

namespace kestrane {

// The model settings and their defaults; the backend's option table shows these defaults and
// sets these fields.
struct GemmaSessionSettings {
  std::string model;   // model folder or .gguf file
  std::string system;  // system prompt
  double temperature = 1.0;
  double top_p = 0.95;
  long long top_k = 64;
  double repetition_penalty = 1.05;
  long long repetition_context_size = 80;
  long long max_tokens = 1200;
  long long prefill_step_size = 512;
  bool enable_thinking = false;
  std::optional<double> kv_bits;  // absent = unquantised KV cache
  std::string kv_quant_scheme = "turboquant";
  bool show_special_tokens = false;
  std::optional<std::string> draft_model;     // absent or "" = no drafter
  std::optional<std::string> draft_kind;      // absent = inferred from the drafter
  std::optional<long long> draft_block_size;  // absent = the runtime's own

  bool has_drafter() const { return draft_model && !draft_model->empty(); }
};

class GemmaSession {
 public:
  // Loads nothing and touches nothing of the runtime.
  GemmaSession(std::shared_ptr<ModelRuntime> runtime, GemmaSessionSettings settings);
  GemmaSession(const GemmaSession&) = delete;
  GemmaSession& operator=(const GemmaSession&) = delete;

  GemmaSessionSettings settings() const;
  // Changes settings under the lock; the next generation sees the whole change.
  template <class Fn>
  void update_settings(Fn&& change) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    change(settings_);
  }

  // Model and processor present and, when a drafter is configured, the drafter too.
  bool is_loaded() const;
  bool base_loaded() const;
  bool draft_loaded() const;
  // The kind the runtime resolved when the drafter loaded.
  std::optional<std::string> resolved_draft_kind() const;
  std::shared_ptr<RuntimeModel> model() const;
  std::shared_ptr<RuntimeProcessor> processor() const;
  std::shared_ptr<PromptCache> prompt_cache_state() const;
  std::shared_ptr<VisionFeatureCache> vision_cache() const;

  // Asks for a fresh prompt cache before the next generation. Any thread, any time.
  void reset_cache() { reset_requested_.store(true); }
  bool reset_requested() const { return reset_requested_.load(); }

  // Loads what is missing, writing "status" events; throws the load's error. A loaded base is
  // never loaded again; a failed drafter is retried on the next call.
  void ensure_loaded(const EventSink& events);
  // Swaps in a new prompt cache when a reset is pending and the runtime has been reached.
  void apply_pending_reset();

  // The chat-template input: the system prompt (override when given, even empty) when not
  // blank, the user/assistant messages of `completed` whose text is not blank (text as
  // stored), then the new user text unchanged.
  std::vector<PromptMessage> model_messages(
      const std::vector<ChatMessage>& completed, const std::string& user_text,
      const std::optional<std::string>& system_prompt_override = std::nullopt) const;

  // One streamed generation; every outcome is an event and it never throws.
  void generate(const std::vector<ChatMessage>& completed, const std::string& user_text,
                const Event& stop_event, const EventSink& events, bool persist = true,
                const Json& generation_options = nullptr,
                const std::optional<std::string>& system_prompt_override = std::nullopt) noexcept;

 private:
  struct LoadedState {
    std::shared_ptr<RuntimeModel> model;
    std::shared_ptr<RuntimeProcessor> processor;
    std::shared_ptr<RuntimeDrafter> draft_model;
    std::optional<std::string> resolved_draft_kind;
    std::shared_ptr<PromptCache> prompt_cache_state;
    std::shared_ptr<VisionFeatureCache> vision_cache;
  };

  std::shared_ptr<const LoadedState> state() const { return state_.load(); }
  static bool loaded(const LoadedState& state, const GemmaSessionSettings& settings);
  void run_generation(const std::vector<ChatMessage>& completed, const std::string& user_text,
                      const Event& stop_event, const EventSink& events, bool persist,
                      const Json& generation_options,
                      const std::optional<std::string>& system_prompt_override);

  std::shared_ptr<ModelRuntime> runtime_;
  mutable std::mutex settings_mutex_;
  GemmaSessionSettings settings_;
  std::atomic<std::shared_ptr<const LoadedState>> state_;
  std::atomic<bool> reset_requested_{false};
  // Set once a load first reached the runtime; before that no prompt cache can be made.
  std::atomic<bool> runtime_reached_{false};
};

// Thrown by ensure_loaded for a Gemma 4 model whose processor is incomplete.
std::string unsupported_processor_message(const std::string& found);
std::string missing_processor_part_message(const std::string& part);

}  // namespace kestrane
