#pragma once

// Action vocabulary of a request: the words next to its date or deadline words, and the
// object that follows an action word written in an inflected form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

TermSet target_action_terms(std::string_view user_text);
// The same with the request's date_value_intent_terms and ordered_meaningful_tokens
// already at hand.
TermSet target_action_terms(const TermSet& intent_words,
                            const std::vector<std::string>& ordered_tokens);

// `action_terms` when given and non-empty, else target_action_terms(user_text), supply
// the action words.
TermSet target_action_object_terms(std::string_view user_text,
                                   const std::optional<TermSet>& action_terms = std::nullopt);

}  // namespace kestrane
