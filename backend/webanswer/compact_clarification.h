#pragma once

// The compact judge's "slow" with an ambiguous target, turned into a question when the
// request names only one entity (or asks who stands in one relation to one entity): the
// model found several readings and there is nothing else to search for.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr std::string_view COMPACT_AMBIGUITY_QUESTION =
    "Which specific interpretation do you mean?";

// COMPACT_AMBIGUITY_QUESTION for a protocol "slow" decision with target status "ambiguous",
// no rows and no texts, on an entity-only or single-entity who-request without intent
// flags; "" otherwise.
std::string compact_slow_ambiguity_clarification(std::string_view user_text, const Json& decision);

}  // namespace kestrane
