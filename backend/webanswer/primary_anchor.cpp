/*
 * Decides whether an answer found in a primary source can be accepted, by reducing reviews to
 * comparable signatures. The accepting function gates on the question, reviews the whole trace,
 * applies the acceptance rule and then asks the conflict check, which repeats the review on one
 * source at a time. The single-source traces are throwaway; a conflict is recorded in the caller's
 * trace. Signatures hold their values in sets, so duplicates vanish and the subset tests get the
 * sorted ranges they need.
 */
#include "backend/webanswer/primary_anchor.h"

#include <algorithm>
#include <vector>

#include "backend/common/value.h"
#include "backend/webanswer/anchor_review.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

constexpr std::string_view CONFLICT_STATUS = "incompatible_viable_primary_spans";

struct SourceSignature {
  long long source_number;
  AnchorSignature signature;
};

bool shares_any(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& value) { return b.contains(value); });
}

// std::includes needs sorted ranges, which std::set provides. {"5 May"} and {"5 May", "6 May"}
// nest, so one source may say more than the other; {"5 May", "6 May"} and {"5 May", "7 May"} do
// not, though they share a value.
bool nested(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end()) ||
         std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Signatures of different kinds cannot be compared, so a value against an identity is no conflict.
bool compatible(const AnchorSignature& a, const AnchorSignature& b) {
  if (a.kind != b.kind) return true;
  return a.kind == SIGNATURE_IDENTITY ? shares_any(a.values, b.values) : nested(a.values, b.values);
}

// A trace of its own for one result: copies of the contract and the result, nothing of the
// turn's trace itself, so what the anchor review writes into it goes nowhere.
Json single_source_trace(const Json& contract, const Json& result) {
  Json search = Json::object();
  search["results"] = Json::array({result});
  Json trace = Json::object();
  trace["target_contract"] = contract;
  trace["searches"] = Json::array({std::move(search)});
  return trace;
}

}  // namespace

bool target_allows_primary_anchor_rescue(std::string_view user_text, const Json&) {
  return !target_entity_terms(user_text).empty() ||
         target_requires_deadline_date_value(user_text) ||
         allows_text_current_status_anchor(user_text);
}

AnchorSignature primary_anchor_review_signature(std::string_view user_text,
                                                const Json& parsed_review) {
  const std::string direct_answer = text_of(get(parsed_review, "direct_answer"));
  const std::vector<std::string> values =
      evidence_values_required_by_question(user_text, evidence_value_phrases(direct_answer));
  // Required values win over names: the identity branch is reached when the answer yields none of
  // them.
  if (!values.empty()) {
    return {std::string(SIGNATURE_VALUE), std::set<std::string>(values.begin(), values.end())};
  }
  if (!allows_text_current_status_anchor(user_text)) return {};
  const TermSet question_entities = target_entity_terms(user_text);
  const TermSet question_terms = meaningful_target_tokens(user_text);
  std::set<std::string> names;
  // Names already in the question say nothing about what the answer asserts, so they are left out
  // together with generic fact terms.
  for (const std::string& term : named_entity_terms(direct_answer)) {
    if (!question_entities.contains(term) && !question_terms.contains(term) &&
        !is_generic_target_fact_term(term)) {
      names.insert(term);
    }
  }
  if (names.empty()) return {};
  return {std::string(SIGNATURE_IDENTITY), std::move(names)};
}

bool primary_target_anchor_has_conflict(std::string_view user_text, Json& trace) {
  // A contract stored in the trace is reused, so the single-source reviews judge by the same
  // target; without one it is built from the question.
  const Json& stored_contract = get(trace, "target_contract");
  const Json contract =
      stored_contract.is_object() ? stored_contract : build_target_contract(user_text);
  std::vector<SourceSignature> signatures;
  // Every single-source trace carries the same contract, so the request reads the same.
  const AnchorRequest request = anchor_request(user_text, single_source_trace(contract, Json()));
  for (const auto& [source_number, result] : trace_results_by_source(trace)) {
    Json single = single_source_trace(contract, result);
    const std::optional<Json> review = target_candidate_anchor_review(
        request, single, /*require_primary=*/true,
        target_evidence_candidates(user_text, single, ANCHOR_CANDIDATE_LIMIT));
    if (!review || !result_review_is_accepted(*review, user_text)) continue;
    AnchorSignature signature = primary_anchor_review_signature(user_text, *review);
    // A review without a comparable signature drops out here and can neither support nor
    // contradict another source.
    if (signature.kind.empty() || signature.values.empty()) continue;
    signatures.push_back({source_number, std::move(signature)});
  }
  // All pairs are compared because nesting is not transitive: {a} nests with {a, b} and {a, b}
  // with {b}, yet {a} and {b} conflict.
  for (size_t i = 0; i < signatures.size(); ++i) {
    for (size_t j = i + 1; j < signatures.size(); ++j) {
      const AnchorSignature& left = signatures[i].signature;
      const AnchorSignature& right = signatures[j].signature;
      if (compatible(left, right)) continue;
      // A trace that is not an object cannot take the record, but the conflict is still reported.
      if (trace.is_object()) {
        Json record = Json::object();
        record["status"] = CONFLICT_STATUS;
        record["sources"] = {signatures[i].source_number, signatures[j].source_number};
        // Signatures of unequal kinds passed as compatible above, so left.kind holds for both
        // sides.
        record["signature_kind"] = left.kind;
        // Json::array: two two-value lists beginning with a text would read as an object.
        record["signatures"] = Json::array({Json(left.values), Json(right.values)});
        trace["primary_target_anchor_conflict"] = std::move(record);
      }
      return true;
    }
  }
  return false;
}

std::optional<Json> accepted_primary_target_anchor_review(std::string_view user_text, Json& trace) {
  // Tested before the candidates are gathered, so a refused request skips that work; the other
  // overload tests it again for callers that reach it directly.
  if (!target_allows_primary_anchor_rescue(user_text, trace)) return std::nullopt;
  return accepted_primary_target_anchor_review(
      user_text, trace, target_evidence_candidates(user_text, trace, ANCHOR_CANDIDATE_LIMIT));
}

std::optional<Json> accepted_primary_target_anchor_review(std::string_view user_text, Json& trace,
                                                          const Json& candidates) {
  if (!target_allows_primary_anchor_rescue(user_text, trace)) return std::nullopt;
  std::optional<Json> anchor =
      target_candidate_anchor_review(user_text, trace, /*require_primary=*/true, candidates);
  if (!anchor || anchor->empty()) return std::nullopt;
  if (!result_review_is_accepted(*anchor, user_text)) return std::nullopt;
  // This comes last because it reviews the sources one by one and may write to the trace; from
  // here a conflict is recorded only for an anchor that has passed the other checks.
  if (primary_target_anchor_has_conflict(user_text, trace)) return std::nullopt;
  return anchor;
}

}  // namespace kestrane
