#pragma once

// Date and value patterns of evidence text, compiled once and shared by the evidence
// packet's list handling, evidence text analysis and the anchoring of answers in sources.

#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/regex.h"
#include "backend/webanswer/target_vocabulary.h"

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

// "early March", "by the end of Dec", "fall 2025", "10 business days", "2 weeks".
// Case-insensitive.
extern const Regex APPROXIMATE_DATE_VALUE_RE;

inline constexpr std::string_view MISSING_DATE_VALUE_REASON = "direct_answer_missing_date_value";

// A month-name date or a numeric date.
bool has_calendar_date_value(std::string_view text);
// A calendar date or an approximate one.
bool has_deadline_date_value(std::string_view text);
// The request asks for a date, deadline or time.
bool target_requires_deadline_date_value(std::string_view user_text);
// For a date request: the source shares a date-intent word with it or holds a deadline
// date value. Always false for other requests.
bool source_context_matches_query_intent(std::string_view user_text, std::string_view text);
// The request's side of that test, built once by callers that test many sources.
struct QueryIntentRequest {
  bool deadline = false;  // target_requires_deadline_date_value
  TermSet intent_terms;   // date_value_intent_terms, for a date request only
};
QueryIntentRequest query_intent_request(std::string_view user_text);
bool source_context_matches_query_intent(const QueryIntentRequest& request, std::string_view text);
// MISSING_DATE_VALUE_REASON when a date request's review holds no deadline date value in
// its direct answer or supporting quote; "" otherwise.
std::string missing_required_deadline_date_value_reason(std::string_view user_text,
                                                        const Json& parsed_review);

}  // namespace kestrane
