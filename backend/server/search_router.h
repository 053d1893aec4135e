#pragma once
// The search router run: one hidden, never-streamed generation that decides whether the
// user's latest message needs a web search, with which query and which answer shape, and
// one repair run when the first output was neither a search request nor the no-search
// decision. Shared by the search-decision endpoint and the agentic controller.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/server/turn_outcome.h"

namespace kestrane {

class WebTurnHost;

// The hidden run's outcome with "context", "router_review_mode" and, as found,
// "router_generated_query", "router_query_mode", "tool_query" (a bare route line) and
// "invalid_router_text" (after a repair). A failed generation is reported, never raised.
TurnOutcome run_search_router(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                              const std::string& user_text,
                              std::optional<std::int64_t> thread_id = std::nullopt,
                              ChatStore* store = nullptr, Json* trace = nullptr);

// The route classification applied to each router outcome, in place.
void classify_router_outcome(TurnOutcome& outcome, const std::string& user_text);

}  // namespace kestrane
