#pragma once

// Which sources back a review (its supporting sources, plus the claim sources of a
// synthesis), which hosts stand behind them, and the claims flagged as unsupported.

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/review_labels.h"

namespace kestrane {

inline constexpr size_t MAX_CLAIM_ISSUES = 12;
inline constexpr size_t CLAIM_ISSUE_PROBLEM_LIMIT = 220;

// Every claim status except "unknown".
extern const LabelSet DEFAULT_SUPPORTED_CLAIM_STATUSES;

// Sources of the review's claims whose status is kept (`supported_statuses`, or the default
// set when null or empty), each once, in order.
std::vector<long long> review_claim_support_sources(const Json& parsed_review,
                                                    const LabelSet* supported_statuses = nullptr);

// The review's supporting sources, then (for a synthesis) its supported claims' sources;
// with a trace (not null) only numbers the trace returned.
std::vector<long long> review_supporting_sources(const Json& parsed_review,
                                                 const Json& trace = Json());

// Stored `supporting_source_hosts` when any canonicalise; otherwise the hosts of the
// supporting sources' trace results.
std::vector<std::string> review_supporting_source_hosts(const Json& parsed_review,
                                                        const Json& trace = Json());

// At most 12 {"claim", "problem"} maps from a map's values, a list, or one text.
Json normalized_claim_issues(const Json& value);

}  // namespace kestrane
