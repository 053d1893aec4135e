/*
 * Recognises the question by searching for fixed phrases in the lower-cased text with its white
 * space folded, the day-of-year test coming first and so winning when both are asked.
 */
#include "backend/hygiene/local_answers.h"

#include "backend/common/clock.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"

namespace kestrane {

namespace {

const Regex WHITE_SPACE_RUN_RE(R"(\s+)");

// strftime "%-I:%M %p" with fixed English AM / PM, never the locale's.
std::string twelve_hour_time(const LocalTime& t) {
  // Hours 0 and 12 both leave remainder 0 and must read 12: 0:05 gives "12:05 AM", 12:30 "12:30
  // PM".
  int hour = t.hour % 12 == 0 ? 12 : t.hour % 12;
  std::string minutes = std::to_string(t.minute);
  if (minutes.size() < 2) minutes.insert(0, "0");
  return std::to_string(hour) + ":" + minutes + (t.hour < 12 ? " AM" : " PM");
}

}  // namespace

std::optional<std::string> local_fact_answer(std::string_view text) {
  std::string lowered = strip(WHITE_SPACE_RUN_RE.sub(to_lower(text), " "));
  LocalTime now = local_time(current_clock().now());

  if (contains(lowered, "day of year") || contains(lowered, "day of the year")) {
    return "Today is day " + std::to_string(now.yday) + " of " + std::to_string(now.year) + ".";
  }
  // "runtime rn" contains "time rn", so "runtime" anywhere in the text rules out the time answer.
  bool asks_time = (contains(lowered, "what time") || contains(lowered, "current time") ||
                    contains(lowered, "time rn")) &&
                   !contains(lowered, "runtime");
  if (asks_time) return "The current local time is " + twelve_hour_time(now) + ".";
  return std::nullopt;
}

}  // namespace kestrane
