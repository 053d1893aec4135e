#pragma once

// The comparison form of an evidence text, on which every row and span key of the evidence
// stage is built, and the collapse of a turn's rows that say the same thing.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// Lower-cased, white space collapsed, one leading list marker removed, and a label of at
// most 8 ASCII words in front of the first date or value removed: "Deadline: March 5"
// and "- Closes March 5" both give "march 5". Empty only for a blank text.
std::string canonical_evidence_candidate_text(std::string_view text);

// One row per (source number, canonical text), the best by answer signal, score, fewer
// values and shorter text, at the position where the key first appeared; rows with an
// empty canonical text are dropped. Fields of another type read as their defaults.
Json dedupe_evidence_candidates(const Json& candidates);
// What de-duplication compares of one row, for callers that hold rows in another form.
struct DedupeEntry {
  long long source_number = 0;
  std::string_view canonical_text;
  // Answer signal, score, minus the value count, minus the text length: larger is better.
  std::tuple<int, long long, long long, long long> quality;
};
// The positions of the kept entries, in order of their keys' first appearance.
std::vector<size_t> dedupe_evidence_candidate_positions(const std::vector<DedupeEntry>& entries);

}  // namespace kestrane
