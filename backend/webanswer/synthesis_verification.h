#pragma once

// The narrow check that a carried-forward synthesis claim map is about what the user asked
// (one strict reply line), and the two rules over successive synthesis reviews: which
// claim map survives a later review, and when a review needs no repair pass.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// The usable claims with their cited source numbers, the cited sources' grounding blocks
// and the one-line reply protocol. A null trace means none.
std::string build_partial_synthesis_target_verification_prompt(std::string_view user_text,
                                                               std::string_view search_context,
                                                               const Json& evidence_review,
                                                               const Json& trace = Json());

// True only when the whole cleaned reply is "PARTIAL_TARGET_MATCH: true" (any case, blanks
// around the colon, one final full stop). Anything else, a fenced reply included, is false.
bool parse_partial_synthesis_target_verification(const Json& text);

// `earlier_review` itself, never a copy, unless it is missing or empty, or the later review
// rejects the target or flags a claim: then null. A null pointer is a missing review.
const Json* retain_uninvalidated_synthesis_claims(const Json* earlier_review,
                                                  const Json* later_review);

// A strict-JSON synthesis review that matches the target, says its coverage is incomplete,
// names what is missing, flags no claim and has usable claims.
bool usable_partial_synthesis_can_skip_repair(const Json& evidence_review,
                                              const Json& trace = Json());

}  // namespace kestrane
