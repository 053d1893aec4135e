#pragma once

// An answer-ready single-fact review built from one evidence row alone, in the shape of a
// parsed result review, so that the acceptance and anchoring checks treat it like any other.
//
// The review is a map with exactly these keys, in this order:
//   answer_ready, answer_shape, target_slots, candidate_comparison, selected_evidence,
//   direct_answer, supporting_sources, supporting_quote, target_match, mismatch_reason,
//   source_requirement, source_authority, answer_in_effect_today, missing,
//   followup_query, parse_status ("row_selection")
// The other result-review fields are absent, not empty.

#include <cstddef>
#include <optional>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t SELECTED_ROW_QUOTE_LIMIT = 1000;

// None when the row's `source_number` is not an integer or its trimmed `text` is empty.
// `candidate_index` is the 1-based number the row was shown under.
std::optional<Json> review_from_selected_row(const Json& candidate, long long candidate_index);

}  // namespace kestrane
