#pragma once

// A name often matches several subjects. For a broad look-up the answer assumes the
// top-ranked match and says others may share the name; for a date or time request it
// assumes nothing, and the note tells the answer to ask which subject is meant.
//
// An assumption review holds exactly the keys answer_ready (true), direct_answer
// (ASSUMED_TOP_MATCH_PREFIX and the chosen sentence), supporting_sources ([its source]),
// supporting_quote (the sentence), target_match (true), source_requirement,
// source_authority, missing (""), followup_query (""), ambiguity_note
// (TOP_MATCH_AMBIGUITY_NOTE), in that order.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view ASSUMED_TOP_MATCH_PREFIX =
    "I'm assuming you mean the top-ranked match: ";
inline constexpr std::string_view TOP_MATCH_AMBIGUITY_NOTE =
    "There may be other people, events, subjects, or matches with the same name or label; ask "
    "the user to say so if they meant a different one.";
inline constexpr std::string_view ACCEPTED_REVIEW_AMBIGUITY_NOTE =
    "The available evidence points to multiple distinct subjects with that name or label; ask "
    "which one the user means.";

// ACCEPTED_REVIEW_AMBIGUITY_NOTE when an answer-ready review's direct answer, sanitised as
// an insufficiency note, reads as a clarification; "" otherwise. The request plays no part.
std::string accepted_review_ambiguity_note(const Json& evidence_review);

// For such a review, unless the request asks for a date or time: the top answer sentence
// among the review's own supporting sources, in their order, keeping the review's source
// requirement and authority when set. Nothing when none of them has one.
std::optional<Json> accepted_review_ambiguity_assumption_review(std::string_view user_text,
                                                                std::string_view search_context,
                                                                const Json& evidence_review);

// The request raises no intent flag (current status, date or time) and names a term a
// source sentence can carry.
bool can_assume_top_source_for_broad_lookup(std::string_view user_text);

// For a broad look-up: the top answer sentence among all sources of the grounding text, in
// the order their blocks appear, with "any_reliable_source" and "unknown".
std::optional<Json> top_source_assumption_review(std::string_view user_text,
                                                 std::string_view search_context);

}  // namespace kestrane
