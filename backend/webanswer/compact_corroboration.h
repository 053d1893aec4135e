#pragma once

// A compact decision that answers from a non-primary row but names no corroborating row,
// or one that does not back the answer, may still be backed by another offered row. This
// finds that row without asking the model again: first a row of another source that backs
// the whole answer, then one that backs, with the selected row, a shortened answer.

#include <string>
#include <string_view>
#include <utility>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view SELECTED_CORROBORATING_ROW_FAILED_EXACT_ANSWER_CHECKS =
    "selected_corroborating_row_failed_exact_answer_checks";
inline constexpr std::string_view SHARED_ANSWER_PREFIX_BOUND_TO_INDEPENDENT_ROW =
    "shared_answer_prefix_bound_to_independent_row";

// The decision to use and the reason: "" with the decision unchanged, or a copy (same key
// order) whose corroborating_row, and for the shortened answer its answer, are replaced, so
// that review_from_compact_evidence_decision accepts it. The decision passed in is never
// changed.
std::pair<Json, std::string> reconcile_compact_corroborating_row(std::string_view user_text,
                                                                 const Json& candidates,
                                                                 const Json& decision);

}  // namespace kestrane
