#pragma once

// Whether the compact rows already corroborate one another before any page is read: two
// rows of different sources on different sites that name the same answer entity (a name
// the question does not use) or the same value.

#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// Reads the trace through compact_result_evidence_candidates only.
bool snippet_evidence_supports_compact_judgment(std::string_view user_text, const Json& trace);

}  // namespace kestrane
