// A model turn across the two threads: its start, the event drain, its completion (repetition
// guard, tool request, saving, titles, summaries) and the summary generations.
#include <charconv>
#include <stdexcept>
#include <thread>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/context_memory.h"
#include "backend/core/context_text.h"
#include "backend/core/rolling_summary.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/hygiene/repetition_loops.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/terminal/gemma_tui.h"
#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

// Sets `stop` once Ctrl+C is pending on `terminal` (none: never), checking every 50 ms
// until it is destroyed. Its thread has SIGINT blocked, so the signal still goes to the
// interface thread.
class InterruptWatch {
 public:
  InterruptWatch(const Terminal* terminal, Event& stop) {
    if (terminal == nullptr) return;
    thread_ = thread_without_interrupts([this, terminal, &stop] {
      while (!done_.wait_for(std::chrono::milliseconds(KEY_WAIT_MS))) {
        if (terminal->interrupt_pending()) {
          stop.set();
          return;
        }
      }
    });
  }
  ~InterruptWatch() {
    done_.set();
    if (thread_.joinable()) thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  Event done_;
  std::thread thread_;
};

constexpr std::string_view LOOP_MARK =
    "\n\n[stopped: repeated output detected; answer was not added to chat context]";
constexpr std::string_view LIMIT_MARK =
    "\n\n[cut off: response token limit reached; answer was not added to chat context]";
constexpr std::string_view INTERRUPTED_MARK =
    "\n\n[interrupted: partial answer was not added to chat context]";
constexpr std::string_view NOT_SAVED_MARK =
    "\n\n[not saved: answer was not added to chat context; the question is back in the input]";

std::string payload_text(const Json& payload) {
  return payload.is_string() ? payload.get<std::string>() : py_str(payload);
}

std::string fixed(const Json& value, int decimals) {
  if (!value.is_number()) return py_str(value);
  char buffer[400];  // the C locale's decimal point, whatever the screen's locale
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>(),
                              std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// "Done: 412 tokens, 23.8 tok/s, peak 5.2 GB"; a record that is not a map reads as none.
std::string finish_status(const std::string& label, const Json& stats) {
  if (!stats.is_object()) return label;
  return label + ": " + py_str(get(stats, "generation_tokens")) + " tokens, " +
         fixed(get(stats, "generation_tps"), 1) + " tok/s, peak " +
         fixed(get(stats, "peak_memory"), 1) + " GB";
}

}  // namespace

void GemmaTUI::start_generation(const std::string& text,
                                const std::optional<std::string>& model_text,
                                bool show_user_message, bool persist, std::string_view call_type) {
  std::string user_text;
  try {
    user_text = validate_user_message(text);
  } catch (const UserMessageTooLongError& error) {
    status = error.what();
    return;
  }
  // Marked before it is looked up, so housekeeping that comes to it meanwhile has either
  // passed it by or taken it already. Every store read comes before the turn changes
  // anything: a refused one leaves the client as it was.
  std::int64_t thread_id = 0;
  ContextPacket packet;
  try {
    answering_chat.reset();
    if (current_thread_id) mark_answering_chat(*current_thread_id);
    thread_id = ensure_current_thread();
    if (!answering_chat || answering_chat->thread_id() != thread_id) {
      mark_answering_chat(thread_id);
    }
    refresh_threads();
    packet = build_context_packet(call_type, user_text, thread_id, chat_store.get(), &completed);
  } catch (...) {
    answering_chat.reset();
    throw;
  }
  delete_pending_thread_id.reset();
  remember_input(user_text);
  if (show_user_message) messages.push_back({"user", user_text});
  messages.push_back({"assistant", ""});
  assistant_index = messages.size() - 1;
  user_text_for_generation = user_text;
  persist_current_generation = persist;
  reset_cache_after_generation = model_text && *model_text != user_text;
  generating = true;
  generation_started_at = monotonic_seconds();
  status = "Starting generation...";
  stop_event = std::make_shared<Event>();
  WorkerRequest request;
  request.completed_snapshot = std::move(packet.messages);
  request.text = model_text && !model_text->empty() ? *model_text : user_text;
  request.stop_event = stop_event;
  request.persist = persist;
  generation_requests.put(std::move(request));
}

void GemmaTUI::mark_answering_chat(std::int64_t thread_id) {
  answering_chat.reset();
  answering_chat.emplace(chat_store->db_path(), thread_id,
                         std::chrono::milliseconds(CHAT_STORE_BUSY_TIMEOUT_MS));
}

void GemmaTUI::drain_events() {
  while (std::optional<GenerationEvent> event = events.try_get()) handle_event(*event);
}

void GemmaTUI::handle_event(const GenerationEvent& event) {
  unless_database_busy([&] { apply_event(event); });
}

void GemmaTUI::apply_event(const GenerationEvent& event) {
  if (event.kind == EVENT_STATUS) {
    status = payload_text(event.payload);
  } else if (event.kind == EVENT_TOKEN) {
    if (assistant_index && *assistant_index < messages.size()) {
      messages[*assistant_index].text += payload_text(event.payload);
    }
  } else if (event.kind == EVENT_DONE) {
    if (event.payload.is_object()) {
      const Json& persist = get(event.payload, "persist");
      finish_generation("Done", get(event.payload, "stats"),
                        event.payload.contains("persist") ? truthy(persist) : true);
    } else {
      finish_generation("Done", event.payload, true);
    }
  } else if (event.kind == EVENT_STOPPED) {
    finish_generation("Stopped", nullptr, persist_current_generation);
  } else if (event.kind == EVENT_ERROR) {
    generating = false;
    answering_chat.reset();
    status = "Error";
    reset_cache_after_generation = false;
    if (assistant_index && *assistant_index < messages.size()) {
      messages[*assistant_index].text += "\n\n[error] " + payload_text(event.payload);
    }
    session.reset_cache();
    assistant_index.reset();
    user_text_for_generation.clear();
    persist_current_generation = true;
    pending_tool_user_text.reset();
  }
}

void GemmaTUI::finish_generation(const std::string& label, const Json& stats, bool persist) {
  generating = false;
  generation_started_at.reset();
  std::optional<SavedTurn> saved;
  std::string saved_user_text;
  if (assistant_index && *assistant_index < messages.size()) {
    const std::size_t index = *assistant_index;
    std::string reply = strip(messages[index].text);
    const bool length_limited = generation_reached_token_limit(stats);
    const bool metadata_missing = stats.is_null() && label == "Done";
    std::optional<RepetitionTrim> trim;
    if (length_limited || metadata_missing) trim = trim_repetition_loop(reply);

    if (trim && trim->unit) {
      reply = trim->text;
      messages[index].text = reply + std::string(LOOP_MARK);
      persist = false;
      session.reset_cache();
    } else if (length_limited) {
      if (!reply.empty()) messages[index].text = reply + std::string(LIMIT_MARK);
      persist = false;
      session.reset_cache();
    } else if (label == "Stopped") {
      if (!reply.empty()) messages[index].text = reply + std::string(INTERRUPTED_MARK);
      persist = false;
      session.reset_cache();
    }

    std::optional<std::string> query = extract_web_search_request(reply);
    if (query && !query->empty() && !pending_tool_user_text) {
      const std::string turn_user_text = user_text_for_generation;
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(index));
      assistant_index.reset();
      pending_tool_user_text = turn_user_text;
      session.reset_cache();
      try {
        run_web_answer(turn_user_text, strip(*query), false);
      } catch (...) {
        // The answer turn could not start: the question goes back to be asked again.
        reset_turn_state();
        return_to_composer(turn_user_text);
        throw;
      }
      // A refused message or a failed search starts no answer turn: the turn ends here, or
      // the next turn's own request line would be taken for this one's answer.
      if (!generating) reset_turn_state();
      return;
    }

    if (!reply.empty() && persist) {
      const std::string history_text = clean_for_history(reply);
      try {
        saved = save_completed_turn(user_text_for_generation, history_text);
      } catch (...) {
        // The answer stays on screen, out of the history as a cut-off one is, and the
        // question goes back to the composer: asked again, it is saved once.
        messages[index].text = reply + std::string(NOT_SAVED_MARK);
        session.reset_cache();
        return_to_composer(user_text_for_generation);
        reset_turn_state();
        throw;
      }
      completed.push_back({"user", user_text_for_generation});
      completed.push_back({"assistant", history_text});
      saved_user_text = user_text_for_generation;
    }
  }
  if (reset_cache_after_generation) session.reset_cache();
  const std::string finished = finish_status(label, stats);
  status = finished;
  reset_turn_state();
  if (saved) {
    follow_saved_turn(*saved, saved_user_text, true);
    refresh_threads();
    status = finished;
  }
}

void GemmaTUI::reset_turn_state() {
  answering_chat.reset();
  assistant_index.reset();
  user_text_for_generation.clear();
  persist_current_generation = true;
  pending_tool_user_text.reset();
  reset_cache_after_generation = false;
}

GemmaTUI::SavedTurn GemmaTUI::save_completed_turn(const std::string& user_text,
                                                  const std::string& answer) {
  const std::int64_t thread_id = ensure_current_thread();
  const std::optional<ChatThread> thread = chat_store->get_thread(thread_id);
  chat_store->save_turn(thread_id, user_text, answer);
  return {thread_id, thread && thread->title == DEFAULT_THREAD_TITLE};
}

void GemmaTUI::follow_saved_turn(const SavedTurn& saved, const std::string& user_text,
                                 bool update_summary) {
  const std::int64_t thread_id = saved.thread_id;
  if (saved.untitled) chat_store->rename_thread(thread_id, title_from_first_message(user_text));
  if (update_summary) {
    maybe_update_thread_summary(
        *chat_store, thread_id,
        [this](const std::string& prompt, const std::string& system_prompt,
               const Json& generation_options) -> std::optional<std::string> {
          return generate_summary_text(prompt, system_prompt, generation_options);
        });
  }
  // The turn is saved: housekeeping the database refuses now must not make it look failed.
  chat_store->try_cleanup_empty_threads(thread_id);
}

bool GemmaTUI::generation_reached_token_limit(const Json& stats) const {
  return kestrane::generation_reached_token_limit(stats, Json(session.settings().max_tokens));
}

std::string GemmaTUI::generate_summary_text(const std::string& prompt,
                                            const std::string& system_prompt,
                                            const Json& generation_options) {
  show_status_now(std::string(SUMMARY_STATUS));
  session.reset_cache();
  BlockingQueue<GenerationEvent> queue;
  // The summary holds the interface thread, so Ctrl+C is watched here: during the prompt by
  // the watcher, between tokens by the sink. A stopped summary is a failed one.
  Event stop;
  InterruptWatch watch(screen_, stop);
  generate_serialised(
      {}, prompt, stop,
      [this, &queue, &stop](GenerationEvent event) {
        if (screen_ != nullptr && screen_->interrupt_pending()) stop.set();
        queue.put(std::move(event));
      },
      false, generation_options, system_prompt);
  // The generation has ended, so every event is queued; nothing is waited for.
  std::string pieces;
  for (;;) {
    std::optional<GenerationEvent> event = queue.try_get();
    if (!event || event->kind == EVENT_DONE || event->kind == EVENT_STOPPED) {
      session.reset_cache();
      if (stop.is_set()) throw std::runtime_error("the summary was interrupted");
      return clean_context_text(pieces);
    }
    if (event->kind == EVENT_TOKEN) {
      pieces += payload_text(event->payload);
    } else if (event->kind == EVENT_ERROR) {
      session.reset_cache();
      throw std::runtime_error(payload_text(event->payload));
    }
  }
}

}  // namespace kestrane
