/*
 * Wraps one evidence row as a finished review that says the question is answered. The direct
 * answer, the evidence line and the quote all come from the same trimmed row text, and a row
 * without text or an integer source number yields no review.
 */
#include "backend/webanswer/selected_row_review.h"

#include <string>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/source_authority.h"

namespace kestrane {

std::optional<Json> review_from_selected_row(const Json& candidate, long long candidate_index) {
  const Json& source_number = get(candidate, "source_number");
  if (!source_number.is_number_integer()) return std::nullopt;
  const std::string evidence = strip(text_of(get(candidate, "text")));
  if (evidence.empty()) return std::nullopt;
  // This one test sets both source fields below, so they cannot disagree; a score exactly at the
  // threshold counts as primary.
  const bool primary = int_of(get(candidate, "authority_score")) >= PRIMARY_AUTHORITY_SCORE;
  const std::string row = std::to_string(candidate_index);

  Json review = Json::object();
  review["answer_ready"] = true;
  review["answer_shape"] = "single_fact";
  review["target_slots"] = "";
  review["candidate_comparison"] = "Row-only selection chose row " + row + ".";
  // Row 2 of source 7 reads "Row 2, source 7: ...". The evidence is whole here, while the
  // supporting quote is clipped.
  review["selected_evidence"] = "Row " + row + ", source " + source_number.dump() + ": " + evidence;
  review["direct_answer"] = target_anchor_direct_answer(evidence);
  review["supporting_sources"] = Json::array({source_number});
  review["supporting_quote"] = clip_trace_text(evidence, SELECTED_ROW_QUOTE_LIMIT);
  review["target_match"] = true;
  review["mismatch_reason"] = "";
  review["source_requirement"] = primary ? "official_or_primary" : "any_reliable_source";
  review["source_authority"] = primary ? "primary" : "unknown";
  // Null leaves this open, since nothing here checks whether the row's statement holds today.
  review["answer_in_effect_today"] = nullptr;
  review["missing"] = "";
  review["followup_query"] = "";
  review["parse_status"] = "row_selection";
  return review;
}

}  // namespace kestrane
