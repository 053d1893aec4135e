/*
 * Builds the outcome for a client that has gone away and reads single outcome keys, with defaults
 * in place of missing values.
 */
#include "backend/server/turn_outcome.h"

#include "backend/common/value.h"

namespace kestrane {

TurnOutcome disconnected_sse_outcome() {
  TurnOutcome outcome = Json::object();
  outcome["text"] = "";
  outcome["stopped"] = true;
  outcome["stop_reason"] = STOP_REASON_CLIENT_DISCONNECTED;
  return outcome;
}

bool outcome_flag(const TurnOutcome& outcome, std::string_view key) {
  return truthy(get(outcome, key));
}

std::string outcome_text(const TurnOutcome& outcome, std::string_view key) {
  return text_of(get(outcome, key));
}

Json outcome_list(const TurnOutcome& outcome, std::string_view key) {
  const Json& value = get(outcome, key);
  // Returns a copy, so the list stays usable after the outcome changes.
  return value.is_array() ? value : Json::array();
}

}  // namespace kestrane
