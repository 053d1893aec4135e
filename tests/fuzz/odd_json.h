#pragma once
// Field values of every JSON type for the fuzzers that reshape records: one per byte value,
// well-formed ones among them.
#include <cstdint>

#include "backend/common/json.h"

namespace kestrane::fuzzing {

inline Json odd_json_value(uint8_t b) {
  switch (b % 14) {
    case 0:
      return nullptr;
    case 1:
      return true;
    case 2:
      return "2";
    case 3:
      return 2.0;
    case 4:
      return Json(18446744073709551615ULL);
    case 5:
      return -1;
    case 6:
      return 0;
    case 7:
      return 1;
    case 8:
      return 2;
    case 9:
      return 3;
    case 10:
      return 9;
    case 11:
      return Json::array({1, "x"});
    case 12:
      return Json::object({{"number", 2}});
    default:
      return "high";
  }
}

}  // namespace kestrane::fuzzing
