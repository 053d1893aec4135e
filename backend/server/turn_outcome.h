#pragma once
// The record every model run and every whole answer of a chat turn hands back: a JSON
// object with optional keys ("text", "stats", "emitted", "stopped", "stop_reason", "error",
// "tool_query", "length_limited", "metadata_error", "repeated", ...). An absent key reads
// as false, "" or none; producers build it fresh and callers may widen it. A failed model run
// also marks why when the whole turn fails with it: "model_load_failed" (the model could not
// be loaded) or "prompt_too_long" (the prompt did not fit the model's context).
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

using TurnOutcome = Json;

inline constexpr std::string_view STOP_REASON_CLIENT_DISCONNECTED = "client_disconnected";

// {"text": "", "stopped": true, "stop_reason": "client_disconnected"}, a new record per call.
TurnOutcome disconnected_sse_outcome();

// The key read as a flag: true only when present and truthy.
bool outcome_flag(const TurnOutcome& outcome, std::string_view key);
// The key read as text: "" for absent, null or false; a string as itself.
std::string outcome_text(const TurnOutcome& outcome, std::string_view key);
// The key when it is an array, else an empty array.
Json outcome_list(const TurnOutcome& outcome, std::string_view key);

}  // namespace kestrane
