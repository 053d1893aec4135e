#pragma once

// The cut of a ranked row list to a limit without one non-primary source crowding out
// the others, and the numbered block of rows the model reads.

#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// At most max(2, ceil(3 * limit / 5)) rows per non-primary source in a first pass, the
// held-back rows after them; no two rows with the same source and canonical text. A limit
// of 0 or less gives no rows.
Json select_evidence_candidates_with_source_diversity(const Json& candidates, long long limit);
// What the selection reads of one row, for callers that hold rows in another form.
struct SelectionEntry {
  long long source_number = 0;
  std::string_view canonical_text;
  bool primary = false;  // authority at or above PRIMARY_AUTHORITY_SCORE
};
// The positions of the chosen entries, in result order.
std::vector<size_t> select_evidence_candidate_positions(const std::vector<SelectionEntry>& entries,
                                                        long long limit);

// "Candidate n (source [s]): text" lines under a header, each with its row-matched and
// context-only terms; "" for no rows.
std::string format_target_evidence_candidates(const Json& candidates);

}  // namespace kestrane
