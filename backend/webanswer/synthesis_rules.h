#pragma once

// Deterministic rules over a synthesis review's claim map: which claims are usable, when a
// review that is not answer-ready is still a structurally safe partial synthesis, when
// such a review may stop the search, and when it first needs the completion call.
//
// Reviews and traces are read, never changed. A null trace means no trace; a null or empty
// review behaves as one without any field.

#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {

inline constexpr size_t SYNTHESIS_PARTIAL_MAX_SOURCES = 6;

// The synthesis review's confirmed or reported claims that still cite a source, as
// {"claim", "sources", "status"} maps in claim order; with a non-empty trace only sources
// the trace holds count.
Json usable_synthesis_claim_support(const Json& evidence_review, const Json& trace = Json());
bool review_has_usable_synthesis_claims(const Json& evidence_review, const Json& trace = Json());

// The claim sources (ascending) of a strict-JSON synthesis review that says it is not
// ready, flags no claim, names its gap, and whose every claim (at least two) is usable and
// cites only traced sources: 2 to 6 sources, all among its supporting sources, primary or
// official when it asks for such a source. Empty when the review is not one.
std::vector<long long> structurally_safe_partial_synthesis_sources(const Json& evidence_review,
                                                                   const Json& trace = Json());

// A target-matched, coverage-incomplete, structurally safe partial synthesis whose claims
// stand on two hosts or on provider records, and that passes the news-overview check when
// it is one (provider records excuse both).
bool qualified_synthesis_review_can_stop(const Json& evidence_review, std::string_view user_text,
                                         const Json& trace = Json());

// For a current-news overview, its safe sources that have no role yet.
std::vector<long long> qualified_synthesis_completion_role_sources(const Json& evidence_review,
                                                                   const Json& trace = Json());

// A safe partial synthesis whose target match or coverage is unset, or a current-news
// overview with a source still lacking its role.
bool qualified_synthesis_review_needs_completion(const Json& evidence_review,
                                                 const Json& trace = Json());

}  // namespace kestrane
