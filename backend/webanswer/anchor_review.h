#pragma once

// An answer-ready review built straight from the turn's best evidence row, without the
// model: only a row that states the requested fact with the request's terms, its decisive
// and action terms and the requested record's name may anchor it.
//
// The review holds exactly these keys, in this order: answer_ready (true), direct_answer,
// supporting_sources ([the row's source]), supporting_quote (clipped to 1000),
// target_match (true), mismatch_reason (""), source_requirement, source_authority,
// missing (""), followup_query (""), parse_status ("target_evidence_anchor").
//
// For a date question whose material term (a request term naming neither the action nor
// its object) appears only in a row's context, the rows must agree on the values: the
// trace's "target_material_value_binding" records the outcome, one of
//   {"status": "missing_local_value_row", "material_terms"}
//   {"status": "conflicting_local_values", "material_terms", "value_sets"}
//   {"status": "bound", "material_terms", "material_coverage", "bound_values",
//    "candidate_sources"}
// with every list sorted.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/record_identity.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

inline constexpr std::string_view TARGET_EVIDENCE_ANCHOR_STATUS = "target_evidence_anchor";
inline constexpr long long ANCHOR_CANDIDATE_LIMIT = 50;

// The review, or nothing when no row may safely anchor an answer. With `require_primary`
// only a primary source (authority 6+) with an answer signal may; a primary source with a
// signal always shuts the other rows out. Writes only the value-binding record into the
// trace (when it reaches the binding and the trace is a map).
std::optional<Json> target_candidate_anchor_review(std::string_view user_text, Json& trace,
                                                   bool require_primary = false);
// The same with the trace's rows already known:
// `target_evidence_candidates(user_text, trace, ANCHOR_CANDIDATE_LIMIT)`, held outside the
// trace (the trace may gain a key).
std::optional<Json> target_candidate_anchor_review(std::string_view user_text, Json& trace,
                                                   bool require_primary, const Json& candidates);

// The request's side of the review, worked out once for several traces of one turn that
// share its target contract (the whole trace and its single-source traces).
struct AnchorRequest {
  std::string user_text;
  TermSet target_terms;   // of the trace's contract
  TermSet request_terms;  // target terms that are not entity terms
  TermSet action_terms;
  TermSet action_object_terms;
  // Filled by the first row that reaches the record-identity test.
  mutable std::optional<RecordIdentityRequest> identity;
};
AnchorRequest anchor_request(std::string_view user_text, const Json& trace);

std::optional<Json> target_candidate_anchor_review(const AnchorRequest& request, Json& trace,
                                                   bool require_primary, const Json& candidates);

}  // namespace kestrane
