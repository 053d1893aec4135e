#pragma once
// The evidence stage's hidden model calls: the answer-shape classifier, the compact
// evidence judge (one judge call, at most one protocol repair and one target-page prefetch,
// then fixed guards) and the deadline row selection. Each asks for a fresh prompt cache,
// runs without streaming any answer text and leaves its records in the turn's trace.
// Errors of the host's operations are not caught; the trace keeps what was appended before.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"

namespace kestrane {

class WebTurnHost;

inline constexpr size_t REVIEW_MODE_TRACE_TEXT_LIMIT = 200;
inline constexpr size_t COMPACT_JUDGE_TRACE_TEXT_LIMIT = 1200;
inline constexpr size_t COMPACT_JUDGE_QUERY_TRACE_LIMIT = 500;
inline constexpr size_t ROW_SELECTION_TRACE_TEXT_LIMIT = 1000;

// "single_fact", "synthesis" or "uncertain"; one "review_mode_classifications" record and
// one timing per call, whatever the reply.
std::string classify_review_mode_with_model(WebTurnHost& host,
                                            const std::vector<ChatMessage>& completed,
                                            const std::string& user_text, Json& trace,
                                            std::optional<std::int64_t> thread_id = std::nullopt,
                                            ChatStore* store = nullptr);

// The compact outcome, "action" first: "answer" (review, decision), "clarify" (question,
// decision), "search" (query, decision), "slow" (decision, or parse_status "no_candidates"
// when there were no rows) or "stopped" (the stopped model outcome). Without
// `allow_followup_search`, a follow-up is allowed while fewer than two searches ran.
Json decide_compact_evidence_with_model(
    WebTurnHost& host, const std::vector<ChatMessage>& completed, const std::string& user_text,
    const Json& candidates, const std::string& retrieval_query, Json& trace,
    long long searches_used, std::optional<bool> allow_followup_search = std::nullopt,
    std::optional<std::int64_t> thread_id = std::nullopt, ChatStore* store = nullptr);

// The accepted review of the row the model picks for a deadline request with two or more
// rows; nothing otherwise (no call at all for other requests or fewer rows).
std::optional<Json> select_target_row_with_model(
    WebTurnHost& host, const std::vector<ChatMessage>& completed, const std::string& user_text,
    const Json& candidates, Json& trace, long long searches_used,
    std::optional<std::int64_t> thread_id = std::nullopt, ChatStore* store = nullptr);

}  // namespace kestrane
