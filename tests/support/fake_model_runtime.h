#pragma once

// A scripted ModelRuntime for tests of the session, the engine and the turn code: loads that
// succeed or fail, a drafter that loads or not, generations as scripted chunk lists that can
// throw at a chunk or block on a latch, and a record of every call and its arguments.
//
// Script it before handing it to a session; the records may be read from any thread.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/core/generation_types.h"
#include "backend/core/model_runtime.h"

namespace kestrane::testing {

// One scripted generation.
struct FakeGeneration {
  std::vector<GenerationChunk> chunks;
  // Throw `failure()` instead of yielding chunk k (k == chunks.size(): after the last one).
  std::optional<size_t> fail_at;
  std::function<void()> failure;
  // Before yielding chunk k: set `reached`, then wait for `release` (at most 10 s, then
  // throw, so a broken test cannot hang).
  std::optional<size_t> block_at;
  std::shared_ptr<Event> reached = std::make_shared<Event>();
  std::shared_ptr<Event> release = std::make_shared<Event>();
  // End the stream as cancelled when GenerationArguments::should_stop says so (a runtime
  // that checks the flag itself); off = keep yielding like a plain generator.
  bool honour_stop = false;

  // Chunks with these texts; counters grow by one per chunk; the last chunk carries
  // `finish_reason` and the given prompt token count.
  static FakeGeneration of_texts(const std::vector<std::string>& texts,
                                 const std::string& finish_reason = "stop",
                                 long long prompt_tokens = 10);
};

struct FakeTemplateCall {
  std::vector<PromptMessage> messages;
  bool enable_thinking = false;
};

struct FakeGenerateCall {
  std::string prompt;
  Json args;  // GenerationArguments::to_json()
  std::shared_ptr<PromptCache> prompt_cache_state;
  std::shared_ptr<VisionFeatureCache> vision_cache;
  std::shared_ptr<RuntimeDrafter> draft_model;
};

class FakeModelRuntime : public ModelRuntime {
 public:
  // --- script (set before use) ---
  std::optional<std::string> model_type = "gemma4";
  std::string processor_implementation = GEMMA4_PROCESSOR_IMPLEMENTATION;
  std::set<std::string> missing_parts;
  // Called at the start of load / load_drafter / validate_drafter_compatibility; throw from
  // it to fail that step. The argument is the path (or the kind for validation).
  std::function<void(const std::string&)> on_load;
  std::function<void(const std::string&)> on_load_drafter;
  std::function<void(const std::string&)> on_validate_drafter;
  std::function<void()> on_apply_chat_template;
  // The context's size in tokens; with it, stream_generate refuses a prompt that does not
  // fit as the real runtime does, counting the prompt's tokens with `count_tokens` (one per
  // byte when unset).
  std::optional<size_t> context_tokens;
  std::function<size_t(const std::string& prompt)> count_tokens;
  // The kind load_drafter reports when none is asked for.
  std::string inferred_draft_kind = "mtp";
  // Generations in call order; when none is left, `default_generation` is used.
  std::deque<FakeGeneration> generations;
  FakeGeneration default_generation = FakeGeneration::of_texts({"Hello", " world"});

  // --- records ---
  int load_calls() const;
  int drafter_load_calls() const;
  int validate_calls() const;
  int progress_calls() const;
  int prompt_caches_made() const;
  std::vector<std::string> load_paths() const;
  std::vector<std::optional<std::string>> drafter_kinds_asked() const;
  std::vector<FakeTemplateCall> template_calls() const;
  std::vector<FakeGenerateCall> generate_calls() const;
  // Everything the runtime saw, in order: "load", "new_prompt_cache", "load_drafter",
  // "validate_drafter", "disable_generate_progress", "apply_chat_template",
  // "stream_generate".
  std::vector<std::string> call_log() const;

  // --- ModelRuntime ---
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

  // The prompt apply_chat_template renders: "<role>:content" lines, then "thinking=on|off".
  static std::string render(const std::vector<PromptMessage>& messages, bool enable_thinking);

 private:
  void log(const std::string& what);

  mutable std::mutex mutex_;
  int load_calls_ = 0, drafter_load_calls_ = 0, validate_calls_ = 0, progress_calls_ = 0,
      prompt_caches_made_ = 0;
  std::vector<std::string> load_paths_;
  std::vector<std::optional<std::string>> drafter_kinds_asked_;
  std::vector<FakeTemplateCall> template_calls_;
  std::vector<FakeGenerateCall> generate_calls_;
  std::vector<std::string> call_log_;
};

// Collects events from any thread.
class RecordingSink {
 public:
  EventSink sink();
  // Called after each event is recorded (e.g. to set a stop flag after the n-th token).
  std::function<void(const GenerationEvent&)> on_event;

  std::vector<GenerationEvent> events() const;
  std::vector<std::string> kinds() const;
  std::vector<std::string> texts(const std::string& kind) const;
  size_t count(const std::string& kind) const;

 private:
  mutable std::mutex mutex_;
  std::vector<GenerationEvent> events_;
};

}  // namespace kestrane::testing
