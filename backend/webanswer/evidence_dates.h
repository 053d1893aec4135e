#pragma once

// Date and value patterns of evidence text, compiled once and shared by the evidence
// packet's list handling, evidence text analysis and the anchoring of answers in sources.

#include "backend/common/regex.h"

namespace kestrane {

// A month name or abbreviation, an optional full stop, white space and a one- or two-digit
// day, then optionally a comma and a year 1900-2099. Groups: month, day, year. No boundary
// after the day ("Sep 2025" reads as day 20). Case-insensitive.
extern const Regex DATE_WITH_YEAR_RE;

// 3/15, 03/15/2025, 1/2/25. Case-sensitive.
extern const Regex NUMERIC_DATE_RE;

// Month-day dates (any word starting with a month abbreviation), numeric dates, years
// 1900-2099, dollar amounts and percentages. Case-insensitive.
extern const Regex DATE_OR_VALUE_RE;

}  // namespace kestrane
