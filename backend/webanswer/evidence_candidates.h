#pragma once

// The turn's search results cut into short evidence rows that match the target, scored
// for how directly they answer the request, best first.
//
// A target row is a map with these keys, in this order:
//   source_number, title (clipped to 180), url (300), text (320), matched_terms,
//   line_matched_terms, context_matched_terms, line_request_terms,
//   context_only_request_terms, temporal_context_qualifiers, temporal_qualifier_penalty,
//   stale_deadline_penalty, authority_score, has_answer_signal, evidence_value_count,
//   score, row_specificity_score
// Term and qualifier lists are sorted; `score` includes `row_specificity_score`.

#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr long long DEFAULT_TARGET_EVIDENCE_LIMIT = 5;
inline constexpr size_t EVIDENCE_TITLE_LIMIT = 180;
inline constexpr size_t EVIDENCE_URL_LIMIT = 300;
inline constexpr size_t TARGET_EVIDENCE_TEXT_LIMIT = 320;

// At most `limit` rows of the trace's results (titles, snippets, page spans and table
// cells) that share at least two target terms with the request; none when the target is
// too vague for an evidence anchor. Reads the trace only.
Json target_evidence_candidates(std::string_view user_text, const Json& trace,
                                long long limit = DEFAULT_TARGET_EVIDENCE_LIMIT);

}  // namespace kestrane
