#pragma once

// Reading ISO 8601 date-times back (what iso_timestamp_s and friends write), and
// wall-clock differences between two local times.

#include <optional>
#include <string_view>

#include "backend/common/clock.h"

namespace kestrane {

// Python's datetime.fromisoformat in its common form:
// "YYYY-MM-DD[<sep>HH[:MM[:SS[.ffffff]]]][Z|±HH:MM[:SS[.ffffff]]]", where <sep> is any
// one code point ("T" or " " in practice) and the fraction has 1 to 6 digits.
// A text with a zone is converted to the machine's local time; one without is taken
// as local already. nullopt when the text is not such a date-time or names an
// impossible date or time, or when the local time of a zoned one falls outside years
// 1-9999.
std::optional<LocalTime> parse_iso_datetime(std::string_view text);

// `later - earlier` in seconds (with fractions), counted on the wall clock as naive
// datetimes subtract: daylight-saving shifts are not taken into account.
double wall_seconds_between(const LocalTime& earlier, const LocalTime& later);

}  // namespace kestrane
