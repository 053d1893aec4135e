/*
 * Drives a chat model through a runtime object: loads model, processor and optional drafter when
 * first needed, then turns a history plus one new message into a streamed answer reported as
 * events. The loaded parts sit in one immutable state object behind an atomic pointer; a change
 * copies it, edits the copy and publishes that, so readers keep a consistent snapshot. This
 * copy-and-store has no retry, so it relies on the generating thread being the sole writer.
 */
#include "backend/core/gemma_session.h"

#include <utility>

#include "backend/common/text.h"
#include "backend/core/typed_errors.h"

namespace kestrane {

namespace {

constexpr const char* PROCESSOR_PARTS[] = {"tokenizer", "image_processor", "video_processor",
                                           "feature_extractor"};

}  // namespace

std::string unsupported_processor_message(const std::string& found) {
  return std::string("Gemma 4 loaded an unsupported processor implementation: expected ") +
         GEMMA4_PROCESSOR_IMPLEMENTATION + ", found " + found;
}

std::string missing_processor_part_message(const std::string& part) {
  return "Gemma 4 processor is missing " + part;
}

// An empty state is published at once, so state() never returns null and readers can dereference
// it before a load.
GemmaSession::GemmaSession(std::shared_ptr<ModelRuntime> runtime, GemmaSessionSettings settings)
    : runtime_(std::move(runtime)),
      settings_(std::move(settings)),
      state_(std::make_shared<const LoadedState>()) {}

GemmaSessionSettings GemmaSession::settings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

// The drafter counts only when the settings ask for one, and then its resolved kind must be there
// too. The answer can therefore turn false again when update_settings adds a drafter.
bool GemmaSession::loaded(const LoadedState& state, const GemmaSessionSettings& settings) {
  if (!state.model || !state.processor) return false;
  if (!settings.has_drafter()) return true;
  return state.draft_model && state.resolved_draft_kind;
}

bool GemmaSession::is_loaded() const { return loaded(*state(), settings()); }

bool GemmaSession::base_loaded() const {
  // One snapshot serves both tests; two state() calls could straddle a publish.
  auto s = state();
  return s->model && s->processor;
}

bool GemmaSession::draft_loaded() const { return state()->draft_model != nullptr; }

std::optional<std::string> GemmaSession::resolved_draft_kind() const {
  return state()->resolved_draft_kind;
}

std::shared_ptr<RuntimeModel> GemmaSession::model() const { return state()->model; }

std::shared_ptr<RuntimeProcessor> GemmaSession::processor() const { return state()->processor; }

std::shared_ptr<PromptCache> GemmaSession::prompt_cache_state() const {
  return state()->prompt_cache_state;
}

std::shared_ptr<VisionFeatureCache> GemmaSession::vision_cache() const {
  return state()->vision_cache;
}

void GemmaSession::ensure_loaded(const EventSink& events) {
  const GemmaSessionSettings config = settings();
  if (loaded(*state(), config)) return;
  events(status_event(STATUS_LOADING_MODEL));
  runtime_reached_.store(true);

  // Base and drafter load in separate steps, each published on success. If the drafter throws, the
  // base stays and the next call goes straight to the drafter step.
  if (!base_loaded()) {
    LoadedModel pair = runtime_->load(config.model);
    if (!pair.model || !pair.processor) throw RuntimeError("the model runtime returned no model");
    // These checks run before the pair is published, so a rejected one never shows in model() and
    // the next call loads afresh. A model of another type, or with none, skips them.
    if (pair.model->model_type() == std::optional<std::string>("gemma4")) {
      const std::string found = pair.processor->implementation_name();
      if (found != GEMMA4_PROCESSOR_IMPLEMENTATION) {
        throw RuntimeError(unsupported_processor_message(found));
      }
      for (const char* part : PROCESSOR_PARTS) {
        if (!pair.processor->has_part(part)) {
          throw RuntimeError(missing_processor_part_message(part));
        }
      }
    }
    auto next = std::make_shared<LoadedState>(*state());
    next->model = std::move(pair.model);
    next->processor = std::move(pair.processor);
    state_.store(std::move(next));
  }

  // The base step has succeeded or thrown by now, so current->model is non-null here.
  // Compatibility is tested before publishing, which keeps a mismatched drafter out of the state.
  if (config.has_drafter() && (!draft_loaded() || !state()->resolved_draft_kind)) {
    events(status_event(STATUS_LOADING_DRAFTER));
    LoadedDrafter drafter = runtime_->load_drafter(*config.draft_model, config.draft_kind);
    if (!drafter.drafter) throw RuntimeError("the model runtime returned no drafter");
    auto current = state();
    runtime_->validate_drafter_compatibility(*current->model, *drafter.drafter, drafter.kind);
    auto next = std::make_shared<LoadedState>(*current);
    next->draft_model = std::move(drafter.drafter);
    next->resolved_draft_kind = std::move(drafter.kind);
    state_.store(std::move(next));
  }

  // Both caches are made new even when only the drafter was loaded just now, so no prompt prefix
  // from before it carries over.
  auto next = std::make_shared<LoadedState>(*state());
  next->prompt_cache_state = runtime_->new_prompt_cache();
  next->vision_cache = std::make_shared<VisionFeatureCache>();
  state_.store(std::move(next));
  // A reset asked for before or during the load is satisfied by the new cache.
  reset_requested_.store(false);
  events(status_event(STATUS_MODEL_LOADED));
}

// Before the first load the request stays pending, and ensure_loaded clears it. The flag drops
// only after the new cache is published: if new_prompt_cache throws, the reset is tried again, and
// a request arriving in between is met by the still unused cache. The vision cache is kept.
void GemmaSession::apply_pending_reset() {
  if (!reset_requested_.load() || !runtime_reached_.load()) return;
  auto next = std::make_shared<LoadedState>(*state());
  next->prompt_cache_state = runtime_->new_prompt_cache();
  state_.store(std::move(next));
  reset_requested_.store(false);
}

// With a system prompt set, a history of user "Hi", a blank assistant message and a message of
// some other role gives three messages: system, user "Hi" and the new user text. Only the system
// prompt is sent stripped; for the history, strip() merely decides what is blank.
std::vector<PromptMessage> GemmaSession::model_messages(
    const std::vector<ChatMessage>& completed, const std::string& user_text,
    const std::optional<std::string>& system_prompt_override) const {
  std::vector<PromptMessage> messages;
  messages.reserve(completed.size() + 2);
  const std::string system =
      strip(system_prompt_override ? *system_prompt_override : settings().system);
  if (!system.empty()) messages.push_back({"system", system});
  for (const ChatMessage& message : completed) {
    if (message.role != "user" && message.role != "assistant") continue;
    if (strip(message.text).empty()) continue;
    messages.push_back({message.role, message.text});
  }
  messages.push_back({"user", user_text});
  return messages;
}

void GemmaSession::generate(const std::vector<ChatMessage>& completed, const std::string& user_text,
                            const Event& stop_event, const EventSink& events, bool persist,
                            const Json& generation_options,
                            const std::optional<std::string>& system_prompt_override) noexcept {
  try {
    if (stop_event.is_set()) {
      events(stopped_event());
      return;
    }
  } catch (...) {
    return;  // the sink itself failed; nothing more can be delivered
  }
  try {
    run_generation(completed, user_text, stop_event, events, persist, generation_options,
                   system_prompt_override);
  } catch (const std::exception& error) {
    // The sink may throw here as well; under noexcept an escaping exception would end the process,
    // so it is swallowed.
    try {
      events(error_event(error_text(error)));
    } catch (...) {
    }
  } catch (...) {
    try {
      events(error_event(UNKNOWN_ERROR_TEXT));
    } catch (...) {
    }
  }
}

void GemmaSession::run_generation(const std::vector<ChatMessage>& completed,
                                  const std::string& user_text, const Event& stop_event,
                                  const EventSink& events, bool persist,
                                  const Json& generation_options,
                                  const std::optional<std::string>& system_prompt_override) {
  ensure_loaded(events);
  // A stop during the load ends only this generation; what was loaded stays for the next call.
  if (stop_event.is_set()) {
    events(stopped_event());
    return;
  }
  // Has to come before state() is read below, or the generation would use the very cache it was
  // asked to drop.
  apply_pending_reset();
  runtime_->disable_generate_progress();

  const GenerationOverrides overrides = parse_generation_options(generation_options);
  const GemmaSessionSettings config = settings();  // one snapshot for this generation
  const bool thinking = overrides.enable_thinking.value_or(config.enable_thinking);
  auto loaded_state = state();

  const std::string prompt = runtime_->apply_chat_template(
      *loaded_state->model, *loaded_state->processor,
      model_messages(completed, user_text, system_prompt_override), thinking);

  GenerationArguments args;
  args.max_tokens = overrides.max_tokens.value_or(config.max_tokens);
  args.temperature = overrides.temperature.value_or(config.temperature);
  args.top_p = overrides.top_p.value_or(config.top_p);
  args.top_k = overrides.top_k.value_or(config.top_k);
  args.repetition_penalty = config.repetition_penalty;
  args.repetition_context_size = config.repetition_context_size;
  args.prefill_step_size = config.prefill_step_size;
  args.enable_thinking = thinking;
  args.skip_special_tokens = !config.show_special_tokens;
  args.prompt_cache_state = loaded_state->prompt_cache_state;
  args.vision_cache = loaded_state->vision_cache;
  if (config.kv_bits) {
    args.kv_bits = config.kv_bits;
    args.kv_quant_scheme = config.kv_quant_scheme;
  }
  if (loaded_state->draft_model && loaded_state->resolved_draft_kind) {
    args.draft_model = loaded_state->draft_model;
    args.draft_kind = loaded_state->resolved_draft_kind;
    args.draft_block_size = config.draft_block_size;
  }
  args.should_stop = [&stop_event] { return stop_event.is_set(); };

  if (stop_event.is_set()) {
    events(stopped_event());
    return;
  }

  std::unique_ptr<GenerationStream> stream =
      runtime_->stream_generate(*loaded_state->model, *loaded_state->processor, prompt, args);
  std::optional<GenerationChunk> last;
  // A stop seen after next() returns drops that chunk's text. Otherwise the newest chunk is kept,
  // since its counters become the "done" statistics; a stream without chunks gives null.
  while (std::optional<GenerationChunk> chunk = stream->next()) {
    if (stop_event.is_set()) {
      events(stopped_event());
      return;  // the stream is abandoned where it stands
    }
    if (!chunk->text.empty()) events(token_event(chunk->text));
    last = std::move(chunk);
  }
  // The stream can also end itself because of should_stop, so the loop exits without seeing the
  // flag; without this test such a cut would be reported as "done".
  if (stream->cancelled()) {
    events(stopped_event());
    return;
  }
  events(done_event(last ? last->to_json() : Json(nullptr), persist));
}

}  // namespace kestrane
