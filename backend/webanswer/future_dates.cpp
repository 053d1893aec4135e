/*
 * Finds month-day-year dates later than today and judges whether the words around them announce a
 * change that has not happened yet. One visitor does the scanning, date checks and context
 * cutting; one caller collects every date, the other stops at the first context with transition
 * wording. For current-status requests, a review's explicit statement about being in effect today
 * overrides this reading of the text.
 */
#include "backend/webanswer/future_dates.h"

#include <functional>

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

// Counted in code points on each side of the date, so the context does not shrink for text with
// multi-byte characters.
constexpr size_t CONTEXT_CHARS = 90;

// Groups 1, 2 and 3 are month, day and year, and the visitor reads them by number. "Sept. 3rd,
// 2031" gives "Sept", "3" and "2031"; years outside 1900 to 2099 do not match.
const Regex& month_day_year_re() {
  static const Regex RE(
      R"(\b(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|)"
      R"(sep(?:t|tember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\.?\s+(\d{1,2})(?:st|nd|rd|th)?)"
      R"((?:,\s*|\s+)((?:19|20)\d{2})\b)",
      RX_IGNORECASE);
  return RE;
}

// Past forms such as "succeeded" and "replaced" count too, because the pattern is tested only on
// text around a date already known to be in the future.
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
  static constexpr std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return 0;
  // Three letters tell all months apart, so "Sept" and "September" both give 9.
  const char key[] = {ascii_lower(word[0]), ascii_lower(word[1]), ascii_lower(word[2])};
  for (int i = 0; i < 12; ++i) {
    if (MONTHS[i] == std::string_view(key, 3)) return i + 1;
  }
  return 0;  // a month word matched through Unicode case folding ("ſep")
}

// The pattern accepts any one or two digits as a day, so impossible dates are dropped here.
// February 29, 2028 passes, as 2028 is a leap year and the limit becomes 28 + 1; in 2027 it fails.
bool is_real_date(const CalendarDate& d) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= DAYS[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

// Byte offsets `n` code points before and after `pos` in valid UTF-8.
size_t code_points_back(std::string_view s, size_t pos, size_t n) {
  for (; n > 0 && pos > 0; --n) {
    // Continuation bytes have the form 10xxxxxx; stepping over them stops on the first byte of a
    // character, so the context never begins inside one.
    do --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80);
  }
  return pos;
}

size_t code_points_forward(std::string_view s, size_t pos, size_t n) {
  for (; n > 0 && pos < s.size(); --n) {
    do ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80);
  }
  return pos;
}

// Visits the future dates and their contexts in text order until `fn` returns false.
void for_each_future_date(
    std::string_view text, std::optional<CalendarDate> today,
    const std::function<bool(const CalendarDate& date, std::string_view context)>& fn) {
  // Read once before the scan, so every match is compared with the same day even if midnight
  // passes.
  if (!today) {
    const LocalTime now = local_now();
    today = CalendarDate{now.year, now.month, now.day};
  }
  const bool valid = is_valid_utf8(text);
  month_day_year_re().for_each_match(text, [&](const RegexMatchView& m) {
    // Digits may be any decimal digits; parse_int reads them as Python's int() does.
    const CalendarDate date{static_cast<int>(parse_int(m.group(3)).value_or(0)),
                            month_number(m.group(1)),
                            static_cast<int>(parse_int(m.group(2)).value_or(0))};
    // Today's date does not count as future. Returning true skips this match and goes on with the
    // scan. A month or day that could not be read is 0 and fails the date check.
    if (!is_real_date(date) || date <= *today) return true;
    if (valid) {
      const size_t begin = code_points_back(text, m.start(), CONTEXT_CHARS);
      const size_t end = code_points_forward(text, m.end(), CONTEXT_CHARS);
      return fn(date, text.substr(begin, end - begin));
    }
    // Broken UTF-8 counts each invalid run as one code point and reads it as U+FFFD;
    // 90 code points take at most 360 bytes, and the window also covers a cut first one.
    constexpr size_t WINDOW = 4 * CONTEXT_CHARS + 3;
    const size_t begin = m.start() > WINDOW ? m.start() - WINDOW : 0;
    std::string context = cp_suffix(text.substr(begin, m.start() - begin), CONTEXT_CHARS);
    context += m.group();
    context += cp_prefix(text.substr(m.end(), WINDOW), CONTEXT_CHARS);
    // This context is a local string that ends with the callback, so a visitor that keeps it must
    // copy it.
    return fn(date, context);
  });
}

}  // namespace

bool is_current_status_request(std::string_view user_text) {
  return current_status_request_re().test(user_text);
}

std::vector<FutureDate> future_dates_in_text(std::string_view text,
                                             std::optional<CalendarDate> today) {
  std::vector<FutureDate> dates;
  for_each_future_date(text, today, [&dates](const CalendarDate& date, std::string_view context) {
    dates.push_back({date, std::string(context)});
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
    // The review's answer settles the matter in both directions: true means no mismatch even if
    // the text names a future change. Only an absent or unreadable value leaves the decision to
    // the text.
    if (in_effect) return !*in_effect;
  }
  return text_announces_future_change(text);
}

bool text_announces_future_change(std::string_view text) {
  bool found = false;
  for_each_future_date(text, std::nullopt, [&found](const CalendarDate&, std::string_view context) {
    // Each visit overwrites the flag, so the scan has to stop at the first hit; going on would let
    // a later date without transition wording reset it to false.
    found = future_transition_re().test(context);
    return !found;
  });
  return found;
}

}  // namespace kestrane
