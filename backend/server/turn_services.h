#pragma once
// What one chat request offers the code that answers it: the event stream, the model runs,
// the model context of a call, the chat title call, the static answers and the request's
// web-answer trace. The chat turn and the web-answer controllers work through one object
// of this class per request; it lives on the request thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/server/model_runs.h"
#include "backend/server/sse_stream.h"
#include "backend/server/turn_outcome.h"

namespace kestrane {

class AppState;

// A saved first turn whose chat could not be named: the record, on stderr.
inline constexpr std::string_view CHAT_TITLE_NOT_SAVED_PREFIX = "[chat-title-not-saved] ";

class TurnServices {
 public:
  TurnServices(AppState& state, SseStream& stream, ModelRunTiming timing = {},
               JobSubmitter submitter = {});
  TurnServices(const TurnServices&) = delete;
  TurnServices& operator=(const TurnServices&) = delete;

  AppState& state;
  SseStream& stream;
  ModelRunner runner;
  // The trace of the web-answer turn in progress (null outside one); the controllers set it.
  Json active_search_trace = nullptr;

  // The budgeted context of one model call. Without a store but with a chat id, a store of
  // its own is opened for the call and closed again. With a non-empty stage the context
  // record is appended to `trace` (when given).
  ContextPacket build_model_context(std::string_view call_type, std::string_view user_text,
                                    std::optional<std::int64_t> thread_id = std::nullopt,
                                    ChatStore* store = nullptr,
                                    const std::vector<ChatMessage>* fallback_completed = nullptr,
                                    Json* trace = nullptr, std::string_view stage = {},
                                    std::string_view model_text = {});
  // Hands the chat to the background summary updates; returns at once. Never throws.
  void update_thread_summary_after_save(ChatStore* store, std::int64_t thread_id) noexcept;

  // The title for a chat whose first turn is this exchange: a short hidden model call with
  // no history, cleaned; the first-message title whenever that yields nothing. Never empty.
  std::string generate_chat_title(const std::string& user_text, const std::string& assistant_text);

  // Gives a chat its first title once its first turn is saved: the model-made one, or the
  // first-message title when `model_title` is false or the title call fails. A title that
  // cannot be stored is logged and the chat keeps its default title. Never throws: the saved
  // turn is never reported as failed for its title.
  void name_new_chat(ChatStore& store, std::int64_t thread_id, const std::string& user_text,
                     const std::string& assistant_text, bool model_title) noexcept;
  // The chat as the turn's "complete" event reports it; none when it is gone or cannot be
  // read now (the turn's outcome stands either way).
  std::optional<ChatThread> chat_after_turn(ChatStore& store, std::int64_t thread_id) noexcept;
  // The short "complete" event of a saved turn that has no sources or trace to report: the
  // chat as it is now and `generation`. Never throws.
  void send_saved_turn_complete(ChatStore* store, std::int64_t thread_id,
                                const Json& generation) noexcept;

  // The rest of a turn whose fixed local answer is saved: the new chat named from the
  // message, the summary update scheduled while the model is loaded, the answer sent as one
  // chunk and a short "complete" event. No model call; never throws.
  void send_static_answer(ChatStore& store, std::int64_t thread_id, const std::string& user_text,
                          const std::string& answer, bool name_chat) noexcept;

  // Closes the request telemetry into a web-answer trace.
  void finish_search_request_telemetry(Json& trace) { stream.telemetry().finish(trace); }
  TurnOutcome disconnected_sse_outcome() const { return kestrane::disconnected_sse_outcome(); }
};

// The hand-off of a web-answer turn: called with an empty `completed`, the user's message,
// the chat and the request's store; writes its own events through `services` and returns the
// whole answer's outcome.
using WebTurnController = std::function<TurnOutcome(
    TurnServices& services, const std::vector<ChatMessage>& completed, const std::string& user_text,
    std::optional<std::int64_t> thread_id, ChatStore* store)>;

// The two web-answer controllers a server can hand turns to; empty ones are not built in.
struct WebTurnControllers {
  WebTurnController serviceable;  // "serviceable_v1"
  WebTurnController agentic;      // any other controller name
};

}  // namespace kestrane
