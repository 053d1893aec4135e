/*
 * Picks the context budget for a kind of model call, reduces a context packet to a JSON map of
 * sizes and flags without its message texts, and refuses over-long user messages with an error
 * that carries the actual length and the limit.
 */
#include "backend/core/chat_records.h"

#include "backend/common/text.h"
#include "backend/common/utf8.h"

namespace kestrane {

namespace {

std::string too_long_message(std::size_t actual_chars) {
  return "Message is too long (" + format_thousands(static_cast<long long>(actual_chars)) +
         " characters). Send at most " +
         format_thousands(static_cast<long long>(MAX_USER_MESSAGE_CHARS)) +
         " characters at a time.";
}

}  // namespace

const ContextBudget& context_budget_for(std::string_view call_type) {
  // Bound by reference, so the result points into the constant table and outlives the call; a
  // by-value loop variable would leave it dangling.
  for (const auto& [kind, budget] : CONTEXT_BUDGETS) {
    if (kind == call_type) return budget;
  }
  for (const auto& [kind, budget] : CONTEXT_BUDGETS) {
    if (kind == CONTEXT_CALL_NORMAL_CHAT) return budget;
  }
  // Reached only if the table loses its "normal_chat" entry.
  return CONTEXT_BUDGETS.back().second;
}

Json ContextPacket::metadata() const {
  Json reasons = Json::array();
  for (const auto& reason : context_relevance_reasons) reasons.push_back(reason);
  Json out = Json::object();
  out["context_mode"] = call_type;
  out["included_recent_turn_count"] = recent_turns.size();
  out["summary_chars"] = cp_length(summary_text);
  out["retrieved_snippet_count"] = retrieved_turns.size();
  out["approximate_input_chars"] = approximate_input_chars;
  out["used_fts"] = used_fts;
  out["context_relevance_reasons"] = std::move(reasons);
  // Two keys, one flag: they cannot differ.
  out["same_chat_relevant"] = continuation_like;
  out["continuation_like"] = continuation_like;
  return out;
}

UserMessageTooLongError::UserMessageTooLongError(std::size_t actual)
    : std::invalid_argument(too_long_message(actual)),
      actual_chars(actual),
      max_chars(MAX_USER_MESSAGE_CHARS) {}

std::string validate_user_message(std::string_view user_text) {
  const std::size_t count = cp_length(user_text);
  // The limit itself passes: 16000 code points are accepted, 16001 throw.
  if (count > MAX_USER_MESSAGE_CHARS) throw UserMessageTooLongError(count);
  return std::string(user_text);
}

}  // namespace kestrane
