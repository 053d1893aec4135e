/*
 * Replays prepared scripts in place of a model: the load calls hand back small stub objects, and
 * stream_generate takes the next FakeGeneration and wraps it in a FakeStream, whose next() yields,
 * blocks, fails or ends as the script says. A call is recorded under mutex_ first and the lock is
 * released before a test hook runs, so a hook may read the records or throw, and a call that fails
 * is still on record. RecordingSink gathers events at the receiving end by the same pattern.
 */
#include "tests/support/fake_model_runtime.h"

#include <chrono>
#include <stdexcept>

#include "backend/core/typed_errors.h"

namespace kestrane::testing {

namespace {

class FakeModel : public RuntimeModel {
 public:
  explicit FakeModel(std::optional<std::string> type) : type_(std::move(type)) {}
  std::optional<std::string> model_type() const override { return type_; }

 private:
  std::optional<std::string> type_;
};

class FakeProcessor : public RuntimeProcessor {
 public:
  FakeProcessor(std::string implementation, std::set<std::string> missing)
      : implementation_(std::move(implementation)), missing_(std::move(missing)) {}
  std::string implementation_name() const override { return implementation_; }
  // A part counts as present unless its name is in missing_, so with an empty set each name asked
  // for is reported present.
  bool has_part(std::string_view part) const override {
    return missing_.count(std::string(part)) == 0;
  }

 private:
  std::string implementation_;
  std::set<std::string> missing_;
};

class FakeDrafter : public RuntimeDrafter {};
class FakePromptCache : public PromptCache {};

class FakeStream : public GenerationStream {
 public:
  FakeStream(FakeGeneration script, std::function<bool()> should_stop)
      : script_(std::move(script)), should_stop_(std::move(should_stop)) {}

  // The order of the checks matters: stop, block, fail, end. One index can thus block first and
  // fail once released, and a fail_at equal to the number of chunks still fires because it is
  // tested before the end. With two chunks and fail_at 2, two calls yield and the third throws;
  // with fail_at 3 the stream just ends.
  std::optional<GenerationChunk> next() override {
    if (done_) return std::nullopt;
    if (script_.honour_stop && should_stop_ && should_stop_()) {
      cancelled_ = true;
      done_ = true;
      return std::nullopt;
    }
    if (script_.block_at && *script_.block_at == index_) {
      // Set before the wait, so a test waiting on reached knows the stream is parked here and can
      // then set release. The other way round, each side would wait for the other until the
      // time-out.
      script_.reached->set();
      if (!script_.release->wait_for(std::chrono::seconds(10))) {
        throw std::runtime_error("fake generation was never released");
      }
      // Asked a second time because the stop may have been requested while the stream was parked;
      // without this, one more chunk would come out after it.
      if (script_.honour_stop && should_stop_ && should_stop_()) {
        cancelled_ = true;
        done_ = true;
        return std::nullopt;
      }
    }
    if (script_.fail_at && *script_.fail_at == index_) {
      // Set before throwing, since index_ does not move: a later next() reports the end instead of
      // failing again at the same chunk.
      done_ = true;
      // Meant to throw an exception of the test's choosing; when it is unset or returns normally,
      // the RuntimeError below is thrown instead.
      if (script_.failure) script_.failure();
      throw RuntimeError("scripted failure");
    }
    if (index_ >= script_.chunks.size()) {
      done_ = true;
      return std::nullopt;
    }
    return script_.chunks[index_++];
  }

  bool cancelled() const override { return cancelled_; }

 private:
  FakeGeneration script_;
  std::function<bool()> should_stop_;
  size_t index_ = 0;
  bool done_ = false;
  bool cancelled_ = false;
};

}  // namespace

// Texts "Hello" and " world" give generation_tokens 1 and 2. The prompt token count goes on each
// chunk, but finish_reason only on the last; an empty list gives a script without chunks, and so
// without a finish reason.
FakeGeneration FakeGeneration::of_texts(const std::vector<std::string>& texts,
                                        const std::string& finish_reason, long long prompt_tokens) {
  FakeGeneration out;
  long long n = 0;
  for (const std::string& text : texts) {
    GenerationChunk chunk;
    chunk.text = text;
    chunk.prompt_tokens = prompt_tokens;
    chunk.generation_tokens = ++n;
    chunk.prompt_tps = 100.0;
    chunk.generation_tps = 20.0;
    chunk.peak_memory = 1.5;
    out.chunks.push_back(chunk);
  }
  if (!out.chunks.empty()) out.chunks.back().finish_reason = finish_reason;
  return out;
}

void FakeModelRuntime::log(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_log_.push_back(what);
}

LoadedModel FakeModelRuntime::load(const std::string& model_path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++load_calls_;
    load_paths_.push_back(model_path);
    call_log_.push_back("load");
  }
  // Runs before the stubs are built from model_type and the processor fields, so a hook that
  // changes those fields affects this very load.
  if (on_load) on_load(model_path);
  return {std::make_shared<FakeModel>(model_type),
          std::make_shared<FakeProcessor>(processor_implementation, missing_parts)};
}

std::shared_ptr<PromptCache> FakeModelRuntime::new_prompt_cache() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++prompt_caches_made_;
    call_log_.push_back("new_prompt_cache");
  }
  return std::make_shared<FakePromptCache>();
}

LoadedDrafter FakeModelRuntime::load_drafter(const std::string& draft_model_path,
                                             const std::optional<std::string>& kind) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++drafter_load_calls_;
    drafter_kinds_asked_.push_back(kind);
    call_log_.push_back("load_drafter");
  }
  if (on_load_drafter) on_load_drafter(draft_model_path);
  // The kind asked for is echoed back unchecked. A request without one is recorded as nullopt and
  // reported as inferred_draft_kind, "mtp" unless the test sets another.
  return {std::make_shared<FakeDrafter>(), kind ? *kind : inferred_draft_kind};
}

void FakeModelRuntime::validate_drafter_compatibility(RuntimeModel&, RuntimeDrafter&,
                                                      const std::string& kind) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++validate_calls_;
    call_log_.push_back("validate_drafter");
  }
  // Returning normally means the pair is compatible; neither object is looked at, so a mismatch
  // has to be thrown by the hook.
  if (on_validate_drafter) on_validate_drafter(kind);
}

void FakeModelRuntime::disable_generate_progress() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++progress_calls_;
  call_log_.push_back("disable_generate_progress");
}

// One user message "Hi" without thinking becomes the line "<user>:Hi" followed by "thinking=off",
// with no newline at the end. Being static, it lets a test compute the prompt it expects.
std::string FakeModelRuntime::render(const std::vector<PromptMessage>& messages,
                                     bool enable_thinking) {
  std::string out;
  for (const PromptMessage& m : messages) out += "<" + m.role + ">:" + m.content + "\n";
  out += enable_thinking ? "thinking=on" : "thinking=off";
  return out;
}

std::string FakeModelRuntime::apply_chat_template(RuntimeModel&, RuntimeProcessor&,
                                                  const std::vector<PromptMessage>& messages,
                                                  bool enable_thinking) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    template_calls_.push_back({messages, enable_thinking});
    call_log_.push_back("apply_chat_template");
  }
  if (on_apply_chat_template) on_apply_chat_template();
  return render(messages, enable_thinking);
}

std::unique_ptr<GenerationStream> FakeModelRuntime::stream_generate(
    RuntimeModel&, RuntimeProcessor&, const std::string& prompt, const GenerationArguments& args) {
  FakeGeneration script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The arguments are kept as a JSON snapshot, with the caches and the drafter beside it as
    // shared pointers, so a test can check that the same object was passed again. The record also
    // keeps those objects alive.
    generate_calls_.push_back(
        {prompt, args.to_json(), args.prompt_cache_state, args.vision_cache, args.draft_model});
    call_log_.push_back("stream_generate");
    if (!generations.empty()) {
      // Taken and popped under one lock, so two concurrent calls cannot get the same queued
      // script. The default below is copied instead, to be reusable, but its copies share the same
      // reached and release events.
      script = std::move(generations.front());
      generations.pop_front();
    } else {
      script = default_generation;
    }
  }
  if (context_tokens) {
    // Checked after the call is recorded and its script taken, so a refused prompt still uses up
    // one entry of generations.
    check_prompt_fits(count_tokens ? count_tokens(prompt) : prompt.size(), *context_tokens);
  }
  return std::make_unique<FakeStream>(std::move(script), args.should_stop);
}

int FakeModelRuntime::load_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return load_calls_;
}
int FakeModelRuntime::drafter_load_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drafter_load_calls_;
}
int FakeModelRuntime::validate_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return validate_calls_;
}
int FakeModelRuntime::progress_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_calls_;
}
int FakeModelRuntime::prompt_caches_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prompt_caches_made_;
}
// Returns a copy made under the lock, so the caller can walk it while other threads go on adding
// records.
std::vector<std::string> FakeModelRuntime::load_paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return load_paths_;
}
std::vector<std::optional<std::string>> FakeModelRuntime::drafter_kinds_asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drafter_kinds_asked_;
}
std::vector<FakeTemplateCall> FakeModelRuntime::template_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return template_calls_;
}
std::vector<FakeGenerateCall> FakeModelRuntime::generate_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generate_calls_;
}
std::vector<std::string> FakeModelRuntime::call_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_log_;
}

EventSink RecordingSink::sink() {
  // The callback holds a plain pointer to this sink, so the RecordingSink must outlive each copy
  // of it.
  return [this](GenerationEvent event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    // Called with the lock released, so the hook may itself call events() or count(), which take
    // the same non-recursive mutex and already include this event.
    if (on_event) on_event(event);
  };
}

std::vector<GenerationEvent> RecordingSink::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingSink::kinds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const GenerationEvent& e : events_) out.push_back(e.kind);
  return out;
}

// Events of this kind whose payload is not a string are skipped, so the result can be shorter than
// count(kind).
std::vector<std::string> RecordingSink::texts(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const GenerationEvent& e : events_) {
    if (e.kind == kind && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
  }
  return out;
}

size_t RecordingSink::count(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const GenerationEvent& e : events_) n += e.kind == kind ? 1 : 0;
  return n;
}

}  // namespace kestrane::testing
