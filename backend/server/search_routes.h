#pragma once
// Two JSON endpoints outside a chat turn: POST /api/search-decision runs the search router
// on a message and reports its verdict; POST /api/no-web-answer has the model answer a
// message directly, without web search, and returns the whole answer. Neither streams,
// saves, creates a chat or writes a trace. A model failure is an answer ("error", 200),
// not a refusal.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/common/json.h"
#include "backend/server/turn_outcome.h"

namespace kestrane {

class GemmaWebHandler;
class WebTurnHost;

// Router text and invalid router text in the decision reply are clipped to this.
inline constexpr size_t SEARCH_DECISION_TEXT_LIMIT = 1000;

// {"needs_search": false, "query": "", "router_text": "LOCAL_ANSWER", "local_answer": true,
//  "model_label", "model_status"}
Json local_search_decision_reply(const std::string& model_label, const Json& model_status);
// {"needs_search", "query", "router_text", "review_mode", "invalid_router_text", "error",
//  "context", "model_label", "model_status"} from a router outcome.
Json router_search_decision_reply(const TurnOutcome& router, const std::string& model_label,
                                  const Json& model_status);

// The hidden no-search answer of a message: the run's outcome with "context" set to the
// packet's metadata.
TurnOutcome run_no_web_answer(WebTurnHost& host, const std::string& message,
                              std::optional<std::int64_t> thread_id);
// {"answer" (trimmed and cleaned of control text), "error", "context", "model_label",
//  "model_status"}
Json no_web_answer_reply(const TurnOutcome& outcome, const std::string& model_label,
                         const Json& model_status);

void handle_search_decision(GemmaWebHandler& handler);
void handle_no_web_answer(GemmaWebHandler& handler);

}  // namespace kestrane
