#pragma once

// Which sources a follow-up synthesis review gets to see: those the last usable synthesis
// review's claims rest on, then the most relevant sources of the latest search.

#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr long long DEFAULT_FOLLOWUP_SYNTHESIS_SOURCES = 3;

// At most `limit` distinct known source numbers: up to max(1, limit - 1) of the earlier
// review's claim and supporting sources, then the stored evidence rows' sources that the
// latest search found, then the latest results by target-term overlap, authority and
// number, then any other evidence-row source. Empty when the limit is below 1, the earlier
// review (null: none) has no usable synthesis claim, or the latest search has no numbered
// result.
std::vector<long long> bounded_followup_synthesis_source_numbers(
    std::string_view user_text, const Json& trace, const Json& earlier_review,
    long long limit = DEFAULT_FOLLOWUP_SYNTHESIS_SOURCES);

}  // namespace kestrane
