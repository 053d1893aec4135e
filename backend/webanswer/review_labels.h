#pragma once

// Closed review labels (answer shape, synthesis intent, source requirement and authority,
// source roles, claim statuses) and the readers of a normalised review's shape and intent.

#include <set>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

using LabelSet = std::set<std::string, std::less<>>;

extern const LabelSet ANSWER_SHAPES;
extern const LabelSet SYNTHESIS_INTENTS;
extern const LabelSet SOURCE_REQUIREMENTS;
extern const LabelSet SOURCE_AUTHORITIES;
extern const LabelSet SOURCE_ROLES;
extern const LabelSet CLAIM_SUPPORT_STATUSES;

inline constexpr std::string_view EXPECTED_SYNTHESIS_RECONCILIATION =
    "controller_selected_request_wide_synthesis_review";
inline constexpr size_t REVIEW_DEBUG_FIELD_LIMIT = 1600;

// Lower-cased text form with every run outside [a-z0-9] turned into one "_" and "_"
// stripped at both ends; returned when in `allowed`, else `fallback` exactly as given.
std::string normalize_review_label(const Json& value, const LabelSet& allowed,
                                   std::string_view fallback);

// An absent (null) or empty review reads as single-fact, intent "other".
std::string review_answer_shape(const Json& parsed_review);
bool review_is_synthesis(const Json& parsed_review);
std::string review_synthesis_intent(const Json& parsed_review);

// A strict-JSON single-fact review relabelled as synthesis (a new map) when the turn
// expected one; every other review comes back unchanged.
Json reconcile_expected_synthesis_shape(const Json& parsed_review, bool expected_synthesis);

bool review_has_structured_evidence_selection(const Json& parsed_review);

// Bounded text of a free-form field: lists and maps as sorted ASCII JSON, the rest as text.
std::string review_debug_field(const Json& parsed, std::string_view field,
                               size_t limit = REVIEW_DEBUG_FIELD_LIMIT);

}  // namespace kestrane
