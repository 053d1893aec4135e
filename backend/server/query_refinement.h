#pragma once
// The query check before an agentic search: a query that already names the request's whole
// target and more is searched as it is; any other goes through one hidden model review
// that may rewrite it. The decision is recorded in the turn's trace.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"

namespace kestrane {

class WebTurnHost;

inline constexpr std::string_view QUERY_REVIEW_SKIP_REASON =
    "router_query_preserved_target_and_intent_detail";
inline constexpr std::string_view SELECTION_ROUTER_QUERY_REVIEW_COMPLETE =
    "router_query_review_complete";
// Clip of every query text the refinement records.
inline constexpr size_t QUERY_REFINEMENT_TRACE_LIMIT = 500;

// The query to search, stripped and cut to 300 code points. With a trace, appends one
// record to "query_refinements" (created when missing) and, when the review is skipped,
// one entry to "query_review_skips". Errors of the review call itself are not caught.
std::string refine_search_query(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                const std::string& user_text, const std::string& proposed_query,
                                const std::string& search_context, Json* trace = nullptr,
                                std::optional<std::int64_t> thread_id = std::nullopt,
                                ChatStore* store = nullptr);

// One hidden model run that checks `candidate_query`: the query of its web-search line,
// else the candidate; stripped and cut to 300 code points. A run that fails or stops is
// no error here. With a trace, records the context and a "query_review_model" timing.
std::string review_search_query(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                const std::string& user_text, const std::string& proposed_query,
                                const std::string& candidate_query,
                                const std::string& search_context, Json* trace = nullptr,
                                std::optional<std::int64_t> thread_id = std::nullopt,
                                ChatStore* store = nullptr);

// The review call's generation options: the judging set with the installed token budget
// (the default one before the settings are installed).
Json query_review_generation_options();

}  // namespace kestrane
