#pragma once

// Value phrases of evidence (month-name and numeric dates, years, money amounts and
// percentages) in the one normal form in which answers, quotes and rows compare them.

#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// Lower-cased, commas removed, white space collapsed and stripped: "Mar  5,\n 2024" gives
// "mar 5 2024".
std::string normalized_evidence_value(std::string_view value);
// The distinct normalised DATE_OR_VALUE_RE matches, in order of first appearance.
std::vector<std::string> evidence_value_phrases(std::string_view text);
// Distinct values, a month-name date with its year counting once.
size_t distinct_evidence_value_count(std::string_view text);
// For a date request, the values the request does not state itself; otherwise the money
// amounts and percentages. In the order of `values`, repeats kept.
std::vector<std::string> evidence_values_required_by_question(
    std::string_view user_text, const std::vector<std::string>& values);
// The same with the request's side known: whether it asks for a date and its own values.
std::vector<std::string> evidence_values_required(bool date_request,
                                                  const std::vector<std::string>& request_values,
                                                  const std::vector<std::string>& values);
// A value together with "vs", "vs." or "versus": a fixture or event listing.
bool source_context_has_event_listing(std::string_view text);

}  // namespace kestrane
