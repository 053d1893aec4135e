/*
 * Looks for a reason to distrust a review that calls itself ready to answer. Checks run in a fixed
 * order and the first reason found is returned, so the order decides which code the caller sees.
 * Checks on the review's own text come first, then comparisons with evidence rows from the trace;
 * those rows are built once and shared by the value check and the primary-anchor check.
 */
#include "backend/webanswer/followup_reasons.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_review.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/term_coverage.h"

namespace kestrane {

std::string answer_ready_followup_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace) {
  if (!truthy(get(parsed_review, "answer_ready"))) return "";
  const std::string direct_answer = strip(text_of(get(parsed_review, "direct_answer")));
  if (direct_answer.empty()) return "empty_direct_answer";
  if (direct_answer_is_uncertain(direct_answer)) return "uncertain_direct_answer";
  // Synthesis reviews leave before the checks below, which compare the answer with a single
  // target.
  if (review_is_synthesis(parsed_review)) return "";
  std::string reason = missing_required_deadline_date_value_reason(user_text, parsed_review);
  if (!reason.empty()) return reason;
  // Nothing below changes what the rows are made of, so they are worked out once.
  const Json candidates = target_evidence_candidates(user_text, trace, ANCHOR_CANDIDATE_LIMIT);
  reason = target_evidence_value_reason(user_text, parsed_review, trace, candidates);
  if (!reason.empty()) return reason;
  reason = request_term_coverage_reason(user_text, parsed_review, trace);
  if (!reason.empty()) return reason;

  const std::optional<Json> primary =
      accepted_primary_target_anchor_review(user_text, trace, candidates);
  // Without an accepted primary anchor, or with one that names no sources, there is no better
  // source to prefer and the review passes.
  if (!primary) return "";
  const std::vector<long long> primary_sources =
      parse_source_numbers(get(*primary, "supporting_sources"));
  if (primary_sources.empty()) return "";
  const Json& cited = get(parsed_review, "supporting_sources");
  if (!cited.is_array()) return "";
  // Stays false when the list is empty or holds no integers, so a review without usable citations
  // is not reported as citing the wrong sources.
  bool cites_any = false;
  for (const Json& entry : cited) {
    if (!entry.is_number_integer()) continue;
    cites_any = true;
    const bool shared = std::any_of(primary_sources.begin(), primary_sources.end(),
                                    [&](long long number) { return entry == Json(number); });
    // One shared source is enough: with primary sources [2], citations [1, 2] pass and [1, 3] give
    // NON_PRIMARY_SUPPORT_REASON.
    if (shared) return "";
  }
  return cites_any ? std::string(NON_PRIMARY_SUPPORT_REASON) : "";
}

// Works out the rows for callers that do not hold them, with the same limit as
// answer_ready_followup_reason, so both routes judge the same number of candidates at most.
std::string target_evidence_value_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace) {
  return target_evidence_value_reason(
      user_text, parsed_review, trace,
      target_evidence_candidates(user_text, trace, ANCHOR_CANDIDATE_LIMIT));
}

std::string target_evidence_value_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace, const Json& candidates) {
  const std::optional<Json> anchor =
      target_candidate_anchor_review(user_text, trace, false, candidates);
  if (!anchor || anchor->empty()) return "";
  // Only the answer is normalized here; the search below relies on the anchor's values already
  // being in that form.
  const std::string answer_form =
      normalized_evidence_value(text_of(get(parsed_review, "direct_answer")));
  const std::vector<std::string> anchor_values = evidence_values_required_by_question(
      user_text, evidence_value_phrases(text_of(get(*anchor, "direct_answer"))));
  // If the question requires none of the anchor's values, their absence from the answer proves
  // nothing.
  if (anchor_values.empty()) return "";
  // A single match suffices: if the anchor gives two required values and the answer states one, no
  // reason is returned.
  const bool stated =
      std::any_of(anchor_values.begin(), anchor_values.end(),
                  [&](const std::string& value) { return contains(answer_form, value); });
  return stated ? "" : std::string(MISSING_TARGET_EVIDENCE_VALUE_REASON);
}

}  // namespace kestrane
