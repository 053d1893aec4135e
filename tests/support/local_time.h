#pragma once
// Times written as a reading of the machine's local clock, so a test that expects local
// dates and hours passes in any time zone.
#include <chrono>

namespace kestrane::testing {

// The instant whose local reading is the given one (month 1..12); an hour that a
// daylight-saving change skips or repeats resolves as mktime does.
std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int hour = 0,
                                                       int minute = 0, int second = 0,
                                                       int microsecond = 0);

}  // namespace kestrane::testing
