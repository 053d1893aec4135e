#pragma once

// Why an answer-ready review still needs one more search, as a reason code ("" for none).

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view MISSING_TARGET_EVIDENCE_VALUE_REASON =
    "direct_answer_missing_target_evidence_value";
inline constexpr std::string_view NON_PRIMARY_SUPPORT_REASON =
    "non_primary_support_with_primary_sources_available";

// For an answer-ready review, the first of: "empty_direct_answer",
// "uncertain_direct_answer", "" for a synthesis review, "direct_answer_missing_date_value",
// MISSING_TARGET_EVIDENCE_VALUE_REASON, "direct_answer_missing_request_terms", and
// NON_PRIMARY_SUPPORT_REASON when an accepted primary anchor exists and the review cites
// sources, none of them the anchor's. "" when the review is not ready or passes. May record
// a value binding or an anchor conflict in the trace.
std::string answer_ready_followup_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace);

// MISSING_TARGET_EVIDENCE_VALUE_REASON when the anchor review of the trace's best evidence
// row states values the question requires and the review's direct answer (in the values'
// normal form) contains none of them; "" otherwise. May record a value binding in the trace.
std::string target_evidence_value_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace);
// The same with the trace's rows already known (see target_candidate_anchor_review).
std::string target_evidence_value_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace, const Json& candidates);

}  // namespace kestrane
