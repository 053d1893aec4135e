#pragma once

// The question a result review may put to the user when the request leaves out a choice
// only the user can make: it must come from a strict review that says so, be one short
// question about the request and the stated gap, and not re-ask what the request settled.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// The review's trimmed clarification question, or "" when the review (read strictly, not
// answer-ready, clarification required, coverage incomplete, a gap stated) may not ask it.
// Without a request only the question's form is checked.
std::string result_review_clarification_question(const Json& parsed_review,
                                                 std::string_view user_text = "");

// The question offers alternatives (split at " or ", commas and semicolons) and the
// request already picked one of them, by its action words or by its season or month.
bool clarification_reasks_resolved_alternative(std::string_view question,
                                               std::string_view user_text);

}  // namespace kestrane
