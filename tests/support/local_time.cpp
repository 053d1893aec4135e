/*
 * Turns a local calendar reading into a system clock instant: mktime applies the machine's time
 * zone to whole seconds, and the microseconds are added afterwards.
 */
#include "tests/support/local_time.h"

#include <ctime>

namespace kestrane::testing {

std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int hour,
                                                       int minute, int second, int microsecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value leaves it to mktime to find out whether daylight saving applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(microsecond);
}

}  // namespace kestrane::testing
