#pragma once

// The gate between a model's result review and an answer: the first objection against an
// answer-ready review as a reason code, the yes/no form, the failed-parse test, and the
// corroboration that lets a source of unknown reliability pass.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// "" for a review that is not answer-ready or has no objection; otherwise the first code
// of: empty or hedged answer, the synthesis checks (sources, target, news overview), or the
// single-fact checks (date value, future successor, target, source, quote, authority). A
// null review reads as an empty one; a null trace means no trace.
std::string result_review_rejection_reason(const Json& parsed_review,
                                           std::string_view user_text = "",
                                           const Json& trace = Json());

bool result_review_is_accepted(const Json& parsed_review, std::string_view user_text = "",
                               const Json& trace = Json());

// The review's text failed to parse as JSON at all ("invalid_json..."); false for null.
bool review_parse_is_invalid(const Json& parsed_review);

// One confirmed or reported claim stands on two strong-role supporting sources from two
// different sites. Always false without a trace (null); an empty trace map still looks.
bool unknown_source_reliability_is_corroborated(const Json& parsed_review, const Json& trace);

}  // namespace kestrane
