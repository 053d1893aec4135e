#pragma once

// Action vocabulary of a request: the words next to its date or deadline words, and the
// object that follows an action word written in an inflected form.

#include <optional>
#include <string_view>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

TermSet target_action_terms(std::string_view user_text);

// `action_terms` when given and non-empty, else target_action_terms(user_text), supply
// the action words.
TermSet target_action_object_terms(std::string_view user_text,
                                   const std::optional<TermSet>& action_terms = std::nullopt);

}  // namespace kestrane
