#pragma once

// Periods an evidence line or a request speaks of, as calendar qualifiers ("season:fall",
// "month:3"), and the timeframe question for answer rows that differ only in period.

#include <set>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

using QualifierSet = std::set<std::string>;

inline constexpr int TEMPORAL_QUALIFIER_PENALTY = 16;
inline constexpr std::string_view TIMEFRAME_QUESTION = "Which timeframe do you mean?";

// Season words anywhere, and months after "for", "during" or "entering"; written dates
// are removed first so their months do not count.
QualifierSet calendar_context_qualifiers(std::string_view line);
// Season and month words anywhere in the request ("may" included).
QualifierSet request_calendar_qualifiers(std::string_view user_text);
// For a date request, the line's qualifiers the request did not name; else none.
QualifierSet target_temporal_qualifiers(std::string_view user_text, std::string_view line);
QualifierSet target_temporal_qualifiers(bool deadline_request, const QualifierSet& requested,
                                        std::string_view line);
int target_temporal_qualifier_penalty(std::string_view user_text, std::string_view line);

// TIMEFRAME_QUESTION when at least two counted answer rows carry qualifiers, together at
// least two distinct ones, and no counted answer row is without one; "" otherwise.
std::string evidence_temporal_ambiguity_question(std::string_view user_text,
                                                 const Json& candidates);

}  // namespace kestrane
