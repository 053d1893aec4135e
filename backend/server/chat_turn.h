#pragma once
// POST /api/chat: one user message in, one chat turn out as a server-sent-events stream.
// The turn validates the message, picks or creates the chat and announces it, resets the
// model's prompt cache, answers the local-time questions itself, hands the turn to a
// web-answer controller when automatic web use is on or streams a plain answer with
// continuations otherwise, decides whether the answer may be saved, saves and names the
// chat, schedules the summary update and ends with "complete" (or one "error").
#include <string_view>

#include "backend/server/turn_services.h"

namespace kestrane {

class GemmaWebHandler;

inline constexpr std::string_view REPEATED_OUTPUT_WARNING =
    "Repeated output was stopped and not saved into chat context.";
inline constexpr std::string_view GENERATION_NOT_SAVED_PREFIX = "[generation-not-saved] ";
// A turn that ended in an "error" event: the not-saved record and the error, on stderr. Its
// "empty_chat_left" is true when the chat the turn made could not be deleted with it (as in
// a "[generation-not-saved] " line).
inline constexpr std::string_view CHAT_TURN_FAILED_PREFIX = "[chat-turn-failed] ";
// A saved turn that met an error afterwards (it still ends with "complete"): its chat and
// the error, on stderr.
inline constexpr std::string_view SAVED_TURN_ERROR_PREFIX = "[saved-turn-error] ";
// The start of the error of a turn whose model could not be loaded.
inline constexpr std::string_view MODEL_LOAD_FAILED_MESSAGE = "The model could not be loaded: ";
inline constexpr std::string_view SERVICEABLE_CONTROLLER = "serviceable_v1";

void handle_chat_stream(GemmaWebHandler& handler);

// The turn itself, once the request is accepted and the stream's head and opening comment
// are out: from opening the chat store to "complete" or "error". Public for the handler and
// for tests that drive it without HTTP.
void run_chat_turn(TurnServices& services, const WebTurnControllers& web_turns,
                   const std::string& user_text, std::optional<std::int64_t> requested_thread_id);

}  // namespace kestrane
