#pragma once

// Recognises requests for a current state and requests for a date or time value, and
// names the date-asking words themselves.

#include <string_view>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// Holds INTENT_CURRENT_STATUS and/or INTENT_DATE_OR_TIME_VALUE.
TermSet query_intent_flags(std::string_view text);

// The generic fact words ("date", "deadline", "due") found inside the request's
// date-value phrases, in normal form.
TermSet date_value_intent_terms(std::string_view text);

}  // namespace kestrane
