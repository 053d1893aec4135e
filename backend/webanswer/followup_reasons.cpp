#include "backend/webanswer/followup_reasons.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_review.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_values.h"

namespace kestrane {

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
  const std::string answer_form =
      normalized_evidence_value(text_of(get(parsed_review, "direct_answer")));
  const std::vector<std::string> anchor_values = evidence_values_required_by_question(
      user_text, evidence_value_phrases(text_of(get(*anchor, "direct_answer"))));
  if (anchor_values.empty()) return "";
  const bool stated =
      std::any_of(anchor_values.begin(), anchor_values.end(),
                  [&](const std::string& value) { return contains(answer_form, value); });
  return stated ? "" : std::string(MISSING_TARGET_EVIDENCE_VALUE_REASON);
}

}  // namespace kestrane
