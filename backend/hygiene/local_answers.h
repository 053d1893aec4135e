#pragma once

// The two questions answered from the local clock, without the model or the web: the
// current time and the day of the year.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// "Today is day N of YYYY." or "The current local time is 3:07 PM.", else nullopt. Reads
// current_clock() once, in the machine's local time zone.
std::optional<std::string> local_fact_answer(std::string_view text);

}  // namespace kestrane
