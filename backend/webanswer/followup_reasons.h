#pragma once

// Why an answer-ready review still needs one more search, as a reason code ("" for none).

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view MISSING_TARGET_EVIDENCE_VALUE_REASON =
    "direct_answer_missing_target_evidence_value";

// MISSING_TARGET_EVIDENCE_VALUE_REASON when the anchor review of the trace's best evidence
// row states values the question requires and the review's direct answer (in the values'
// normal form) contains none of them; "" otherwise. May record a value binding in the trace.
std::string target_evidence_value_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace);
// The same with the trace's rows already known (see target_candidate_anchor_review).
std::string target_evidence_value_reason(std::string_view user_text, const Json& parsed_review,
                                         Json& trace, const Json& candidates);

}  // namespace kestrane
