#pragma once

// The value records every front end shares (messages, chats, context inputs and
// packets), the call kinds with their context budgets, and the user-message limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// Code points, not bytes.
inline constexpr std::size_t MAX_USER_MESSAGE_CHARS = 16000;

// One prompt or transcript message: "system", "user" or "assistant". The only
// record whose fields change after creation (the terminal client streams into it).
struct ChatMessage {
  std::string role;
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};

// One saved chat as a chat list shows it.
struct ChatThread {
  std::int64_t thread_id = 0;
  std::string title;
  std::string created_at;
  std::string last_updated;
  std::int64_t message_count = 0;
  bool operator==(const ChatThread&) const = default;
};

// One saved turn as the context memory sees it; a smaller id is an older turn.
struct ThreadContextTurn {
  std::int64_t turn_id = 0;
  std::string user_text;
  std::string assistant_text;
  std::string timestamp;
  bool operator==(const ThreadContextTurn&) const = default;
};

// A chat's rolling summary; a chat without one reads as (id, "", 0, "").
struct ThreadContextSummary {
  std::int64_t thread_id = 0;
  std::string summary_text;
  std::int64_t summarized_through_turn_id = 0;
  std::string updated_at;
  bool operator==(const ThreadContextSummary&) const = default;
};

// How much earlier conversation one kind of model call may receive.
struct ContextBudget {
  int summary_chars;
  int recent_turns;
  int max_retrieved_snippets;
  int max_total_chars;
  int user_chars_per_turn;
  int assistant_chars_per_turn;
  int snippet_chars;
  bool require_continuation_for_summary = false;
  bool require_continuation_for_recent = false;
  bool require_continuation_for_retrieval = false;
  bool operator==(const ContextBudget&) const = default;
};

inline constexpr std::string_view CONTEXT_CALL_ROUTER = "router";
inline constexpr std::string_view CONTEXT_CALL_QUERY_REFINEMENT = "query_refinement";
inline constexpr std::string_view CONTEXT_CALL_QUERY_REVIEW = "query_review";
inline constexpr std::string_view CONTEXT_CALL_ROW_SELECTION = "row_selection";
inline constexpr std::string_view CONTEXT_CALL_RESULT_REVIEW = "result_review";
inline constexpr std::string_view CONTEXT_CALL_FINAL_WEB_ANSWER = "final_web_answer";
inline constexpr std::string_view CONTEXT_CALL_NORMAL_CHAT = "normal_chat";

// One entry per call kind, in this order.
inline constexpr std::array<std::pair<std::string_view, ContextBudget>, 7> CONTEXT_BUDGETS{{
    {CONTEXT_CALL_ROUTER, {2000, 2, 2, 7000, 1000, 1600, 900, true, false, true}},
    {CONTEXT_CALL_QUERY_REFINEMENT, {2000, 2, 2, 7000, 1000, 1600, 900, true, false, true}},
    {CONTEXT_CALL_QUERY_REVIEW, {2000, 2, 2, 7000, 1000, 1600, 900, true, false, true}},
    {CONTEXT_CALL_ROW_SELECTION, {1000, 2, 0, 4000, 800, 1000, 0, true, true, false}},
    {CONTEXT_CALL_RESULT_REVIEW, {1000, 2, 0, 4000, 800, 1000, 0, true, true, false}},
    {CONTEXT_CALL_FINAL_WEB_ANSWER, {3000, 6, 4, 18000, 1400, 2600, 1000}},
    {CONTEXT_CALL_NORMAL_CHAT, {4000, 10, 6, 24000, 1800, 3200, 1200}},
}};

// The budget of a call kind; a kind not in the table gets the "normal_chat" budget.
const ContextBudget& context_budget_for(std::string_view call_type);

// What the context memory hands back for one model call.
struct ContextPacket {
  std::string call_type;
  std::vector<ChatMessage> messages;
  std::string summary_text;
  std::vector<ThreadContextTurn> retrieved_turns;
  std::vector<ThreadContextTurn> recent_turns;
  std::int64_t approximate_input_chars = 0;
  bool used_fts = false;
  std::vector<std::string> context_relevance_reasons;
  bool continuation_like = false;

  bool operator==(const ContextPacket&) const = default;

  // A fresh JSON map of nine keys in fixed order (the ContextMetadata record).
  Json metadata() const;
};

// Refusal of a user message over MAX_USER_MESSAGE_CHARS code points.
class UserMessageTooLongError : public std::invalid_argument {
 public:
  explicit UserMessageTooLongError(std::size_t actual_chars);

  std::size_t actual_chars;
  std::size_t max_chars;
};

// Returns user_text unchanged when it has at most MAX_USER_MESSAGE_CHARS code points
// (no trimming: callers trim first); throws UserMessageTooLongError otherwise.
std::string validate_user_message(std::string_view user_text);

}  // namespace kestrane
