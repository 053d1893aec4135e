#pragma once

// Whether an answer anchored in a primary source may stand without the model's judgement:
// the request must be one such a rescue may answer, the anchor must pass the ordinary
// acceptance rule, and no two primary sources may anchor contradicting answers.
//
// A contradiction is recorded in the trace's "primary_target_anchor_conflict":
//   {"status": "incompatible_viable_primary_spans", "sources": [first, second],
//    "signature_kind": "value" or "identity", "signatures": [[sorted], [sorted]]}

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view SIGNATURE_VALUE = "value";
inline constexpr std::string_view SIGNATURE_IDENTITY = "identity";

// What an anchored answer asserts: the values the question requires ("value"), else for a
// who-holds-it-now question the answer's names that the question does not hold
// ("identity"), else nothing comparable (empty kind and values).
struct AnchorSignature {
  std::string kind;
  std::set<std::string> values;

  bool operator==(const AnchorSignature&) const = default;
};

// A named entity, a date or deadline, or a who-holds-it-now question. The trace is not read.
bool target_allows_primary_anchor_rescue(std::string_view user_text, const Json& trace);

AnchorSignature primary_anchor_review_signature(std::string_view user_text,
                                                const Json& parsed_review);

// Runs the primary anchor review on each source alone (a fresh trace holding copies of the
// contract and that one result) and compares the accepted signatures pairwise: values must
// nest, identities share a name. The first incompatible pair is written into the trace and
// gives true; otherwise the trace is left as it was.
bool primary_target_anchor_has_conflict(std::string_view user_text, Json& trace);

// The primary anchor review of the whole trace when the request allows a rescue, the
// review is accepted and no primary sources conflict; nothing otherwise.
std::optional<Json> accepted_primary_target_anchor_review(std::string_view user_text, Json& trace);
// The same with the trace's rows already known (see target_candidate_anchor_review).
std::optional<Json> accepted_primary_target_anchor_review(std::string_view user_text, Json& trace,
                                                          const Json& candidates);

}  // namespace kestrane
