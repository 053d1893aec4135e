#pragma once

// The budgeted history of one model call (a ContextPacket): the chat's newest turns, its
// rolling summary and retrieved older turns folded into one synthetic "assistant" message,
// trimmed to the call kind's character budget. History only: never the system prompt and
// never the new user message. Every length counts code points of message texts.
// The call kinds, CONTEXT_BUDGETS, ContextBudget and ContextPacket (with metadata()) live
// in chat_records.h with the other shared records.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"

namespace kestrane {

// What trim_context_messages_to_budget leaves.
struct TrimmedContext {
  std::vector<ChatMessage> messages;
  // The synthetic message as finally used (clipped, or gone under a tiny budget).
  std::optional<ChatMessage> synthetic;
  std::vector<ThreadContextTurn> recent_turns;
};

// The synthetic message first (when not blank), then each turn's clipped user and assistant
// texts (each only when non-empty).
std::vector<ChatMessage> render_context_messages(const std::optional<ChatMessage>& synthetic,
                                                 const std::vector<ThreadContextTurn>& turns,
                                                 const ContextBudget& budget);

// Drops whole recent turns, oldest first, until the rendered messages fit
// budget.max_total_chars; only then clips the synthetic message to what is left (or drops
// it when fewer than 200 code points remain).
TrimmedContext trim_context_messages_to_budget(const std::optional<ChatMessage>& context_message,
                                               const std::vector<ThreadContextTurn>& recent_turns,
                                               const ContextBudget& budget);

// The packet for one call. Without a chat id, a store, or a chat the store knows, the
// packet is the tail of `fallback_completed` (2 x recent_turns messages, unchanged). The
// store stays open; its errors (other than a failing full-text search) reach the caller.
ContextPacket build_context_packet(std::string_view call_type, std::string_view user_text,
                                   std::optional<std::int64_t> thread_id, ChatStore* store,
                                   const std::vector<ChatMessage>* fallback_completed = nullptr);

}  // namespace kestrane
