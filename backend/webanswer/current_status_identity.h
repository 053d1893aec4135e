#pragma once

// Whether an evidence row backs the holder that a compact answer names for a "who holds it
// now" request: the row must speak of the request's subject and the answer's name, and one
// of its sentences must state the status in the present tense without naming some other
// person, never for a past tenure or a change that takes effect later.

#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// False for a missing or empty row, and for every request that is not a current-status
// who-question. Reads the row's `title` and `text`; the clock's date decides what is future.
bool compact_current_status_identity_is_corroborated(std::string_view user_text,
                                                     std::string_view direct_answer,
                                                     const Json& candidate);

}  // namespace kestrane
