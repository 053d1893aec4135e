#pragma once

// A request for what holds now must not be answered with what only takes effect later
// (a successor from a future date). These are the tests behind that rule.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

struct CalendarDate {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const CalendarDate&) const = default;
};

struct FutureDate {
  CalendarDate date;
  std::string context;  // 90 characters either side of the written date
};

// The request asks about the present ("currently", "right now", "today", ...).
bool is_current_status_request(std::string_view user_text);

// Written month-day-year dates later than `today` (the clock's local date when absent),
// in text order; impossible dates are skipped.
std::vector<FutureDate> future_dates_in_text(std::string_view text,
                                             std::optional<CalendarDate> today = std::nullopt);

// A future date in the text has a transition phrase in its context.
bool text_announces_future_change(std::string_view text);

// For a current-status request: the review's own `answer_in_effect_today` when it gives
// one, else whether a future date in the text has a transition phrase ("will succeed",
// "effective", ...) in its context.
bool future_effective_current_mismatch(std::string_view user_text, std::string_view text,
                                       const Json& parsed_review = Json());

}  // namespace kestrane
