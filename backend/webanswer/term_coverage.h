#pragma once

// Whether a direct answer and the evidence it cites speak of what the request asks about,
// and the one exception: a compact judge's decision that asserts a clean, verified and
// well-sourced match may pass with terms missing when the request's names are covered.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view MISSING_REQUEST_TERMS_REASON =
    "direct_answer_missing_request_terms";

// MISSING_REQUEST_TERMS_REASON when the answer and its cited evidence leave out the
// request's action terms, or too many of its target terms; "" otherwise. A null trace
// reads as an empty one.
std::string request_term_coverage_reason(std::string_view user_text, const Json& parsed_review,
                                         const Json& trace);

// A compact-decision review with every status clean, enough sources and a valid answer that
// names the request's entity terms (or primary evidence that carries them).
bool compact_semantic_target_coverage_is_explicit(std::string_view user_text,
                                                  const Json& parsed_review, const Json& trace);

}  // namespace kestrane
