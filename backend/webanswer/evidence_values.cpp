/*
 * Finds dates, amounts and percentages in text and reduces them to one normal form so that they
 * can be compared as plain strings. Collection and counting share a helper that keeps the first
 * appearance of each normalised value. The required-value functions then filter such a list by
 * what the request asks for, so the lists handed to them must already be in normal form.
 */
#include "backend/webanswer/evidence_values.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/webanswer/evidence_dates.h"

namespace kestrane {
namespace {

// Appends the normal form of `match` unless it is empty or already collected.
void collect(std::string_view match, std::vector<std::string>& values,
             std::set<std::string>& seen) {
  // Normalising comes before the duplicate test, so "Mar 5, 2024" and "mar 5 2024" are one value.
  std::string value = normalized_evidence_value(match);
  if (!value.empty() && seen.insert(value).second) values.push_back(std::move(value));
}

}  // namespace

std::string normalized_evidence_value(std::string_view value) {
  // Commas go first, because removing one that stands between spaces leaves a double space for the
  // collapse to close. "$1,200" becomes "$1200".
  return collapse_ws(replace_all(to_lower(value), ",", ""));
}

std::vector<std::string> evidence_value_phrases(std::string_view text) {
  std::vector<std::string> values;
  std::set<std::string> seen;
  DATE_OR_VALUE_RE.for_each_match(text, [&](const RegexMatchView& m) {
    collect(m.group(), values, seen);
    return true;
  });
  return values;
}

size_t distinct_evidence_value_count(std::string_view text) {
  std::vector<std::string> values;
  std::set<std::string> seen;
  std::vector<std::pair<size_t, size_t>> consumed;
  // Full dates are collected first and their positions kept, so that a smaller match inside one,
  // such as its year, is not counted as a further value.
  DATE_WITH_YEAR_RE.for_each_match(text, [&](const RegexMatchView& m) {
    collect(m.group(), values, seen);
    consumed.emplace_back(m.start(), m.end());
    return true;
  });
  DATE_OR_VALUE_RE.for_each_match(text, [&](const RegexMatchView& m) {
    // Spans come in text order without overlap: only the last one starting at or before
    // the match can hold it.
    auto after = std::upper_bound(consumed.begin(), consumed.end(), m.start(),
                                  [](size_t pos, const auto& span) { return pos < span.first; });
    // The begin test guards the step back when no date starts at or before the match. With a date
    // at 10 to 21, a match at 17 to 21 lies inside and is skipped; one that runs past 21 is
    // counted.
    const bool inside = after != consumed.begin() && m.end() <= std::prev(after)->second;
    if (!inside) collect(m.group(), values, seen);
    return true;
  });
  return values.size();
}

std::vector<std::string> evidence_values_required_by_question(
    std::string_view user_text, const std::vector<std::string>& values) {
  const bool date_request = target_requires_deadline_date_value(user_text);
  // The request's own values matter only for a date request, so otherwise an empty list is passed
  // and the text is not scanned.
  return evidence_values_required(
      date_request, date_request ? evidence_value_phrases(user_text) : std::vector<std::string>{},
      values);
}

std::vector<std::string> evidence_values_required(bool date_request,
                                                  const std::vector<std::string>& request_values,
                                                  const std::vector<std::string>& values) {
  std::vector<std::string> required;
  for (const std::string& value : values) {
    // The comparison is exact. If a date request states "mar 5" and the values are "mar 5", "mar
    // 12" and "$40", the last two are required: amounts count here as well. For other requests
    // only values with "$" or "%" pass, so plain dates and years are dropped.
    const bool wanted = date_request ? std::find(request_values.begin(), request_values.end(),
                                                 value) == request_values.end()
                                     : value.find_first_of("$%") != std::string::npos;
    if (wanted) required.push_back(value);
  }
  return required;
}

bool source_context_has_event_listing(std::string_view text) {
  // The word boundaries keep "TVs" from counting. The value and the word may stand anywhere in the
  // text, in either order.
  static const Regex EVENT_LISTING(R"(\b(?:vs\.?|versus)\b)", RX_IGNORECASE);
  return DATE_OR_VALUE_RE.test(text) && EVENT_LISTING.test(text);
}

}  // namespace kestrane
