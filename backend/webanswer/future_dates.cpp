#include "backend/webanswer/future_dates.h"

#include <map>

#include "backend/common/ascii.h"
#include "backend/common/clock.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {
namespace {

constexpr size_t CONTEXT_CHARS = 90;

const Regex& month_day_year_re() {
  static const Regex RE(
      R"(\b(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|)"
      R"(sep(?:t|tember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\.?\s+(\d{1,2})(?:st|nd|rd|th)?)"
      R"((?:,\s*|\s+)((?:19|20)\d{2})\b)",
      RX_IGNORECASE);
  return RE;
}

const Regex& future_transition_re() {
  static const Regex RE(
      R"(\b(?:will\s+(?:become|succeed|replace|take\s+over|step\s+down|begin|start)|)"
      R"(would\s+be\s+stepping\s+down|(?:set|scheduled|expected)\s+to\s+)"
      R"((?:become|succeed|replace|take\s+over|step\s+down|begin|start)|effective|)"
      R"(takes?\s+effect|succeeded|succeeds|successor|replaced|becomes|begins|starts)\b)",
      RX_IGNORECASE);
  return RE;
}

int month_number(std::string_view word) {
  static const std::map<std::string, int> MONTHS = {
      {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
      {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
  std::string key(word.substr(0, 3));
  for (char& c : key) c = ascii_lower(c);
  auto found = MONTHS.find(key);
  return found == MONTHS.end() ? 0 : found->second;
}

bool is_real_date(const CalendarDate& d) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= DAYS[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

}  // namespace

bool is_current_status_request(std::string_view user_text) {
  return current_status_request_re().test(user_text);
}

std::vector<FutureDate> future_dates_in_text(std::string_view text,
                                             std::optional<CalendarDate> today) {
  std::vector<FutureDate> dates;
  if (!today) {
    const LocalTime now = local_now();
    today = CalendarDate{now.year, now.month, now.day};
  }
  month_day_year_re().for_each_match(text, [&](const RegexMatchView& m) {
    // Digits may be any decimal digits; parse_int reads them as Python's int() does.
    const CalendarDate date{static_cast<int>(parse_int(m.group(3)).value_or(0)),
                            month_number(m.group(1)),
                            static_cast<int>(parse_int(m.group(2)).value_or(0))};
    if (!is_real_date(date) || date <= *today) return true;
    // 90 code points take at most 360 bytes; the window also covers a cut first one.
    constexpr size_t WINDOW = 4 * CONTEXT_CHARS + 3;
    const size_t begin = m.start() > WINDOW ? m.start() - WINDOW : 0;
    std::string context = cp_suffix(text.substr(begin, m.start() - begin), CONTEXT_CHARS);
    context += m.group();
    context += cp_prefix(text.substr(m.end(), WINDOW), CONTEXT_CHARS);
    dates.push_back({date, std::move(context)});
    return true;
  });
  return dates;
}

bool future_effective_current_mismatch(std::string_view user_text, std::string_view text,
                                       const Json& parsed_review) {
  if (!is_current_status_request(user_text)) return false;
  if (!parsed_review.is_null()) {
    const std::optional<bool> in_effect =
        parse_optional_bool(get(parsed_review, "answer_in_effect_today"));
    if (in_effect) return !*in_effect;
  }
  return text_announces_future_change(text);
}

bool text_announces_future_change(std::string_view text) {
  for (const FutureDate& future : future_dates_in_text(text)) {
    if (future_transition_re().test(future.context)) return true;
  }
  return false;
}

}  // namespace kestrane
