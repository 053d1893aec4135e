#include "backend/server/chat_turn.h"

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/chat_answer_marks.h"
#include "backend/core/generation_stats.h"
#include "backend/core/typed_errors.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/hygiene/local_answers.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/server/app_state.h"
#include "backend/server/chat_titles.h"
#include "backend/server/continuations.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/json_io.h"

namespace kestrane {
namespace {

bool model_still_starting(const Json& status) {
  std::string state = text_of(get(status, "state"));
  return (state == "idle" || state == "error" || state == "loading") &&
         !truthy(get(status, "loaded"));
}

TurnOutcome produce_outcome(TurnServices& services, const WebTurnControllers& web_turns,
                            const std::string& user_text, std::int64_t thread_id,
                            ChatStore& store) {
  AppState& state = services.state;
  if (state.auto_web) {
    const WebTurnController& controller = state.search_controller == SERVICEABLE_CONTROLLER
                                              ? web_turns.serviceable
                                              : web_turns.agentic;
    if (!controller) {
      throw RuntimeError("the web-answer controller \"" + state.search_controller +
                         "\" is not available in this server");
    }
    return controller(services, {}, user_text, thread_id, &store);
  }
  ContextPacket packet = services.build_model_context(
      CONTEXT_CALL_NORMAL_CHAT, user_text, thread_id, &store, nullptr, nullptr, {}, user_text);
  ContinuationOptions options;
  options.continuation_user_text = user_text;
  TurnOutcome outcome = stream_model_with_continuations(services.runner, packet.messages, user_text,
                                                        /*suppress_tool=*/false, options);
  outcome["context"] = packet.metadata();
  return outcome;
}

// How far a turn got, for its clean-up and its log line when it fails.
struct TurnProgress {
  std::optional<std::int64_t> thread_id;
  bool created_chat = false;
  bool saved = false;
  // Set once the turn's own unsaved chat was dealt with: whether it is gone.
  std::optional<bool> own_chat_removed;
  std::string assistant_text;
  Json generation = nullptr;
};

// A chat this turn made for itself and left without a turn goes again, so a try that saved
// nothing leaves no empty chat behind. False when it could not go now (the database refused
// this write too): it is noted for the clean-up of the next turns, and failing that the next
// start takes it. Deals with the chat once; never throws.
bool remove_own_empty_chat(AppState& state, ChatStore* store, TurnProgress& turn) noexcept {
  if (turn.own_chat_removed) return *turn.own_chat_removed;
  bool removed = true;
  if (store != nullptr && turn.created_chat && !turn.saved && turn.thread_id) {
    try {
      // Another turn answering into it now (a second tab sent there) keeps it; if that turn
      // saves nothing either, the chat goes with the next turns' clean-up.
      if (!store->delete_thread_if_empty(*turn.thread_id)) state.note_left_chat(*turn.thread_id);
    } catch (...) {
      removed = false;
      state.note_left_chat(*turn.thread_id);
    }
  }
  turn.own_chat_removed = removed;
  return removed;
}

// The not-saved record of this turn, saying so when its own empty chat had to stay.
Json not_saved_entry(const TurnProgress& turn, const std::string& user_text, bool chat_removed) {
  Json entry = generation_not_saved_log_entry(turn.thread_id ? Json(*turn.thread_id) : Json(),
                                              user_text, turn.assistant_text, turn.generation);
  if (!chat_removed) entry["empty_chat_left"] = true;
  return entry;
}

void log_failed_turn(const TurnProgress& turn, const std::string& user_text,
                     const std::string& error, bool chat_removed) noexcept {
  try {
    Json entry = not_saved_entry(turn, user_text, chat_removed);
    entry["error"] = error;
    write_stderr_line(not_saved_log_line(CHAT_TURN_FAILED_PREFIX, entry));
  } catch (...) {
  }
}

// A saved turn that met an error afterwards still ends as saved: an "error" would have the
// page send the message again and save it twice. The error goes to the console.
void finish_saved_turn_after_error(TurnServices& services, ChatStore* store,
                                   const TurnProgress& turn, const std::string& error) noexcept {
  try {
    Json entry = Json::object();
    entry["thread_id"] = turn.thread_id ? Json(*turn.thread_id) : Json();
    entry["error"] = error;
    write_stderr_line(not_saved_log_line(SAVED_TURN_ERROR_PREFIX, entry));
  } catch (...) {
  }
  // Saved, so the turn has its chat.
  if (turn.thread_id) services.send_saved_turn_complete(store, *turn.thread_id, turn.generation);
}

// A failure that ends the whole turn, reported as its run reported it ("Type: message"),
// the type kept and the message behind `lead`.
[[noreturn]] void throw_turn_failure(const std::string& error_text, std::string_view lead = {}) {
  const size_t colon = error_text.find(": ");
  std::string type = colon == std::string::npos ? "RuntimeError" : error_text.substr(0, colon);
  std::string message = colon == std::string::npos ? error_text : error_text.substr(colon + 2);
  throw TypedError(type, std::string(lead) + message);
}

// Everything after the store is open: picks or makes the chat, announces it, answers, decides
// whether the answer is saved, saves and names the chat, and ends with "complete". Returns
// early, saving nothing, once the client is gone; a throw ends the turn in one "error" (see
// run_chat_turn for a turn that was saved by then).
void answer_turn(TurnServices& services, const WebTurnControllers& web_turns, ChatStore& store,
                 const std::string& user_text, std::optional<std::int64_t> requested_thread_id,
                 TurnProgress& turn) {
  AppState& state = services.state;
  SseStream& stream = services.stream;

  // Until the answer is saved, no housekeeping in any process takes the chat it goes into,
  // even one a failed turn had to leave: marked before it is looked up.
  std::optional<ChatBeingAnswered> answering;
  const auto mark = [&](std::int64_t id) {
    answering.reset();
    answering.emplace(store.answer_marks(), id,
                      std::chrono::milliseconds(CHAT_STORE_BUSY_TIMEOUT_MS));
  };
  if (requested_thread_id) mark(*requested_thread_id);
  std::int64_t thread_id = 0;
  if (requested_thread_id && store.get_thread(*requested_thread_id)) {
    thread_id = *requested_thread_id;
  } else {
    thread_id = store.create_thread_for_turn();
    turn.created_chat = true;
    mark(thread_id);
  }
  turn.thread_id = thread_id;
  // Housekeeping before the answer; it fails nothing.
  state.clean_up_empty_chats(store, thread_id);
  std::optional<ChatThread> thread = store.get_thread(thread_id);
  // A chat without a turn and with the default title is named once this turn is saved.
  const bool name_chat =
      thread && thread->title == FALLBACK_CHAT_TITLE && thread->message_count == 0;
  if (!stream.send_sse(thread_stream_event(
          thread_id, thread ? thread->title : std::string(FALLBACK_CHAT_TITLE)))) {
    return;
  }
  services.runner.reset_cache();
  if (model_still_starting(state.engine->model_status())) {
    if (!stream.send_sse(loading_model_stream_event())) return;
  }

  std::optional<std::string> local_answer = local_fact_answer(user_text);
  if (local_answer && !local_answer->empty()) {
    turn.assistant_text = *local_answer;
    store.save_turn(thread_id, user_text, *local_answer);
    turn.saved = true;
    services.send_static_answer(store, thread_id, user_text, *local_answer, name_chat);
    return;
  }

  TurnOutcome outcome = produce_outcome(services, web_turns, user_text, thread_id, store);
  if (outcome_flag(outcome, "model_load_failed")) {
    throw_turn_failure(outcome_text(outcome, "error"), MODEL_LOAD_FAILED_MESSAGE);
  }

  std::string assistant_text = strip(clean_for_history(outcome_text(outcome, "text")));
  // A prompt the context could not hold gave no answer at all: the turn failed, and its
  // error tells how to fit the message.
  if (assistant_text.empty() && outcome_flag(outcome, "prompt_too_long")) {
    throw_turn_failure(outcome_text(outcome, "error"));
  }
  bool repeated = outcome_flag(outcome, "repeated");
  turn.assistant_text = assistant_text;
  turn.generation = complete_event_generation_metadata(outcome, repeated);
  Json assistant_images = outcome_list(outcome, "images");
  Json assistant_sources = outcome_list(outcome, "sources");
  std::string assistant_search_query = outcome_text(outcome, "search_query");
  bool persisted = false;

  if (repeated) {
    services.runner.reset_cache();
    stream.send_sse(warning_stream_event(REPEATED_OUTPUT_WARNING));
  } else if (!assistant_text.empty() && !outcome_text(outcome, "metadata_error").empty()) {
    services.runner.reset_cache();
    stream.send_sse(warning_stream_event(outcome_text(outcome, "metadata_error")));
  } else if (!assistant_text.empty() && outcome_text(outcome, "error").empty()) {
    std::optional<std::string> save_block_reason =
        assistant_response_save_block_reason(outcome, assistant_text);
    if (save_block_reason && !save_block_reason->empty()) {
      services.runner.reset_cache();
      stream.send_sse(warning_stream_event(*save_block_reason));
    } else {
      if (!outcome_flag(outcome, "emitted")) stream.send_sse(chunk_stream_event(assistant_text));
      store.save_turn(thread_id, user_text, assistant_text,
                      assistant_images.get<std::vector<Json>>(),
                      assistant_sources.get<std::vector<Json>>(), assistant_search_query);
      // Saved: from here on nothing may turn the turn into a failure.
      turn.saved = true;
      persisted = true;
      if (name_chat) {
        // The default web-answer controller's turns are named from the message, with no
        // second model call.
        services.name_new_chat(store, thread_id, user_text, assistant_text,
                               /*model_title=*/!outcome_flag(outcome, "serviceable_web_turn"));
      }
      if (!stream.sse_client_disconnected()) {
        services.update_thread_summary_after_save(&store, thread_id);
      }
    }
  }

  // The turn's own mark would keep its chat from the removal's claim.
  if (!persisted && turn.created_chat) answering.reset();
  const bool chat_removed = persisted || remove_own_empty_chat(state, &store, turn);
  std::optional<ChatThread> final_thread = services.chat_after_turn(store, thread_id);
  if (!persisted && (!assistant_text.empty() || !chat_removed)) {
    write_stderr_line(
        generation_not_saved_log_line(not_saved_entry(turn, user_text, chat_removed)));
  }

  Json complete = Json::object();
  complete["type"] = "complete";
  complete["thread_id"] = thread_id;
  complete["title"] = final_thread ? final_thread->title : std::string(FALLBACK_CHAT_TITLE);
  complete["persisted"] = persisted;
  complete["trace_path"] = outcome.contains("trace_path") ? outcome["trace_path"] : Json(nullptr);
  const Json& context = get(outcome, "context");
  complete["context"] = context.is_null() ? Json::object() : context;
  complete["images"] = assistant_images;
  complete["sources"] = assistant_sources;
  complete["search_query"] = assistant_search_query;
  complete["generation"] = turn.generation;
  stream.send_sse(complete);
}

}  // namespace

void run_chat_turn(TurnServices& services, const WebTurnControllers& web_turns,
                   const std::string& user_text, std::optional<std::int64_t> requested_thread_id) {
  SseStream& stream = services.stream;
  stream.set_probe_active(true);
  stream.clear_disconnected();
  std::unique_ptr<ChatStore> store;
  TurnProgress turn;
  try {
    store = services.state.open_store();
    answer_turn(services, web_turns, *store, user_text, requested_thread_id, turn);
    // A turn that ended early because its client went away takes its chat along too.
    if (!turn.saved && !turn.own_chat_removed &&
        !remove_own_empty_chat(services.state, store.get(), turn)) {
      write_stderr_line(generation_not_saved_log_line(not_saved_entry(turn, user_text, false)));
    }
  } catch (...) {
    // A database another program holds is told as such, not in SQLite's words.
    std::string message = current_chat_store_error_text();
    if (turn.saved) {
      finish_saved_turn_after_error(services, store.get(), turn, message);
    } else {
      const bool chat_removed = remove_own_empty_chat(services.state, store.get(), turn);
      log_failed_turn(turn, user_text, message, chat_removed);
      // A failure inside the turn is the page's to see.
      try {
        services.runner.reset_cache();
        stream.send_sse(error_stream_event(message));
      } catch (...) {
      }
    }
  }
  stream.set_probe_active(false);
  stream.clear_disconnected();
  services.active_search_trace = nullptr;
  if (store) store->close();
}

void handle_chat_stream(GemmaWebHandler& handler) {
  std::optional<ChatRequest> request = read_chat_request(handler);
  if (!request) return;
  SseStream& stream = handler.event_stream();
  stream.telemetry().begin(handler.state.engine->model_status());

  HttpConnection& connection = handler.connection;
  connection.send_response(200);
  connection.send_header("Content-Type", "text/event-stream; charset=utf-8");
  connection.send_header("Cache-Control", "no-cache, no-transform");
  connection.send_header("Pragma", "no-cache");
  connection.send_header("X-Accel-Buffering", "no");
  connection.send_header("Connection", "close");
  if (!connection.end_headers()) return;
  if (!stream.send_sse_comment(sse_opening_comment())) return;

  TurnServices services(handler.state, stream, handler.context.model_run_timing,
                        handler.context.job_submitter);
  run_chat_turn(services, handler.context.web_turns, request->message, request->thread_id);
}

}  // namespace kestrane
