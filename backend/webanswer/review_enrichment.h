#pragma once

// A parsed result review held against the turn's trace, which knows what the cited
// sources really are: their roles, hosts and authority, and the text they hold.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// Hedging phrases, lower case: an answer holding one does not answer.
extern const std::string_view UNCERTAIN_DIRECT_ANSWER_MARKERS[15];

// A copy of the review with current-news source roles settled, supporting sources limited
// to the trace's, their hosts, and "primary" authority when a source the model cited
// scores so. The review itself is not changed; a review that is not a map comes back as is.
Json enrich_result_review_from_trace(const Json& parsed_review, std::string_view user_text,
                                     const Json& trace);

// "primary" when a cited source in the trace scores as primary for the request,
// "third_party" when cited sources are in the trace but none does, "" when none is.
std::string source_authority_from_trace(std::string_view user_text, const Json& parsed_review,
                                        const Json& trace);

// Title, URL, snippet and page excerpt of each cited result (integer entries of
// `supporting_sources`, repeats kept), non-empty pieces one per line.
std::string supporting_evidence_text(const Json& parsed_review, const Json& trace);

// The text, lower-cased, holds one of the hedging phrases.
bool direct_answer_is_uncertain(std::string_view text);

}  // namespace kestrane
