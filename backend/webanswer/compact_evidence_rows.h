#pragma once

// The rows the compact evidence judge reads: the best-scoring text of each search result
// (snippet, its spans, page spans and table cells, title), merged with copies of the
// trace's stored target rows, at most one row per source.
//
// A compact row is a map with these keys, in this order:
//   source_number, title (clipped to 180), url (300), text (white space collapsed, 360),
//   matched_terms, line_matched_terms, context_matched_terms, query_detail_terms,
//   authority_score, evidence_value_count, score
// Term lists are sorted. Target rows keep their own keys.

#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr long long DEFAULT_COMPACT_EVIDENCE_LIMIT = 5;
inline constexpr size_t COMPACT_EVIDENCE_TEXT_LIMIT = 360;

// At most `limit` rows, none for a limit of 0 or less. For a request asking for a current
// status or a date or time value the stored target rows come first, otherwise the compact
// rows do. Reads the trace only; returned rows are new records.
Json compact_result_evidence_candidates(std::string_view user_text, const Json& trace,
                                        long long limit = DEFAULT_COMPACT_EVIDENCE_LIMIT);

}  // namespace kestrane
