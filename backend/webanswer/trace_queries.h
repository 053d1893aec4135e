#pragma once

// What the turn set out to find, read back from its trace: the target text of its
// contract, and the first query it settled on.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// The contract's target text, stripped; the user's message unchanged when that is blank.
std::string trace_target_text(std::string_view user_text, const Json& trace);

// The first refinement's selected, reviewed, refined or proposed query (in that order of
// preference), else the first searched query; stripped, "" when there is none.
std::string initial_trace_query(const Json& trace);

}  // namespace kestrane
