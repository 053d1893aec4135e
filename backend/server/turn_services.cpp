/*
 * Serves one chat request with model contexts, chat titles and the closing events of saved turns.
 * For a fixed answer, the chat is named first, then the summary update is scheduled and the answer
 * sent, and last the chat is read again so that the closing event carries its new title. The steps
 * that follow a save swallow their errors, because the stored turn stands whatever happens to
 * them. The title call shares the request's model runner with the answer, so it clears the
 * runner's cache before and after itself.
 */
#include "backend/server/turn_services.h"

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/context_memory.h"
#include "backend/core/generation_stats.h"
#include "backend/core/generation_types.h"
#include "backend/core/typed_errors.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/server/app_state.h"
#include "backend/server/chat_titles.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/system_prompts.h"

namespace kestrane {

// The runner is built from `*state.engine`, so the engine must exist before a request creates this
// object.
TurnServices::TurnServices(AppState& state, SseStream& stream, ModelRunTiming timing,
                           JobSubmitter submitter)
    : state(state), stream(stream), runner(*state.engine, stream, timing, std::move(submitter)) {}

ContextPacket TurnServices::build_model_context(
    std::string_view call_type, std::string_view user_text, std::optional<std::int64_t> thread_id,
    ChatStore* store, const std::vector<ChatMessage>* fallback_completed, Json* trace,
    std::string_view stage, std::string_view model_text) {
  ContextPacket packet;
  if (store != nullptr) {
    packet = build_context_packet(call_type, user_text, thread_id, store, fallback_completed);
  } else if (thread_id) {
    // This store lives only until the end of the branch, so it is closed before the trace entry is
    // made.
    std::unique_ptr<ChatStore> own = state.open_store();
    packet = build_context_packet(call_type, user_text, thread_id, own.get(), fallback_completed);
  } else {
    packet = build_context_packet(call_type, user_text, std::nullopt, nullptr, fallback_completed);
  }
  if (!stage.empty()) {
    if (trace != nullptr && trace->is_object()) {
      trace_context_packet(*trace, stage, packet, model_text);
    } else {
      context_packet_entry(stage, packet, model_text);
    }
  }
  return packet;
}

void TurnServices::update_thread_summary_after_save(ChatStore*, std::int64_t thread_id) noexcept {
  try {
    state.schedule_thread_summary_update(thread_id);
  } catch (...) {
    // The next saved turn of the chat schedules it again.
  }
}

std::string TurnServices::generate_chat_title(const std::string& user_text,
                                              const std::string& assistant_text) {
  std::string fallback = title_from_first_message(user_text);
  // With either side blank there is no exchange to summarize, so the model is not called and its
  // cache is left alone.
  if (strip(user_text).empty() || strip(assistant_text).empty()) return fallback;
  runner.reset_cache();
  HiddenRunOptions options;
  options.generation_options = title_generation_options();
  options.system_prompt_override = std::string(TITLE_SYSTEM_PROMPT);
  TurnOutcome outcome = runner.run_hidden_model_once(
      {}, build_chat_title_prompt(user_text, assistant_text), /*suppress_tool=*/false, options);
  // Cleared before the outcome is looked at, so a reported error leaves the cache in the same
  // state as a good title. A run that throws skips this line, and name_new_chat clears the cache
  // for it.
  runner.reset_cache();
  if (!outcome_text(outcome, "error").empty()) return fallback;
  std::optional<std::string> title = clean_generated_chat_title(outcome_text(outcome, "text"));
  // Cleaning may reject the model's text or leave nothing of it; both cases end in the
  // first-message title.
  return title && !title->empty() ? *title : fallback;
}

void TurnServices::name_new_chat(ChatStore& store, std::int64_t thread_id,
                                 const std::string& user_text, const std::string& assistant_text,
                                 bool model_title) noexcept {
  // Declared outside the try blocks so that the log entry can name the title that was not stored.
  // It is still empty there if making the title failed altogether.
  std::string title;
  try {
    // The inner try covers making the title and replaces it on failure. The outer one covers
    // storing it, and also catches an error raised by the replacement itself.
    try {
      title = model_title ? generate_chat_title(user_text, assistant_text)
                          : title_from_first_message(user_text);
    } catch (...) {
      // A title call that throws instead of reporting its error: the fallback, as for a
      // reported error, and the prompt cache cleared after it all the same.
      runner.reset_cache();
      title = title_from_first_message(user_text);
    }
    store.rename_thread(thread_id, title);
  } catch (...) {
    // Logging needs its own guard, since an exception leaving this noexcept method would end the
    // process. It stays inside the handler because the error text is taken from the exception
    // being handled.
    try {
      Json entry = Json::object();
      entry["thread_id"] = thread_id;
      entry["title"] = title;
      entry["error"] = current_error_text();
      write_stderr_line(not_saved_log_line(CHAT_TITLE_NOT_SAVED_PREFIX, entry));
    } catch (...) {
    }
  }
}

std::optional<ChatThread> TurnServices::chat_after_turn(ChatStore& store,
                                                        std::int64_t thread_id) noexcept {
  try {
    return store.get_thread(thread_id);
  } catch (...) {
    return std::nullopt;
  }
}

void TurnServices::send_static_answer(ChatStore& store, std::int64_t thread_id,
                                      const std::string& user_text, const std::string& answer,
                                      bool name_chat) noexcept {
  // Must come before the closing event, which reads the title back from the store.
  if (name_chat) name_new_chat(store, thread_id, user_text, answer, /*model_title=*/false);
  try {
    // The status check can throw too, so it sits inside the guard with the send.
    if (truthy(get(state.engine->model_status(), "loaded"))) {
      update_thread_summary_after_save(&store, thread_id);
    }
    stream.send_sse(chunk_stream_event(answer));
  } catch (...) {
    // The turn is saved; only what the page is told may be less.
  }
  // A separate try, so the closing event is still attempted after the chunk failed. It is needed
  // although the called method is noexcept, because the metadata argument is built here, before
  // that method is entered.
  try {
    send_saved_turn_complete(&store, thread_id,
                             complete_event_generation_metadata(Json{{"emitted", true}}));
  } catch (...) {
  }
}

void TurnServices::send_saved_turn_complete(ChatStore* store, std::int64_t thread_id,
                                            const Json& generation) noexcept {
  std::optional<ChatThread> after;
  // Read at the last moment to pick up a rename made earlier in the turn. Without a store, or when
  // the chat cannot be read, the event carries the fallback title.
  if (store != nullptr) after = chat_after_turn(*store, thread_id);
  try {
    Json complete = Json::object();
    complete["type"] = "complete";
    complete["thread_id"] = thread_id;
    complete["title"] = after ? after->title : std::string(FALLBACK_CHAT_TITLE);
    // Stated without a check, so callers must have saved the turn before they call this.
    complete["persisted"] = true;
    complete["context"] = Json::object();
    complete["generation"] = generation;
    stream.send_sse(complete);
  } catch (...) {
  }
}

}  // namespace kestrane
