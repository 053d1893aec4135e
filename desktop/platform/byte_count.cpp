/*
 * Formats a byte count by dividing by 1000 until the rounded text, not the raw value, drops below
 * 1000.
 */
#include "desktop/platform/byte_count.h"

#include <cstdio>
#include <cstdlib>

namespace kestrane {

std::string fileStyleByteCount(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const bool negative = bytes < 0;
  // Through unsigned arithmetic so that the smallest int64 has a magnitude too.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = negative ? "-" : "";
  if (magnitude < 1000) {
    return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
  }
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr int DECIMALS[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(magnitude) / 1000.0;
  int unit = 0;
  char text[64];
  for (;;) {
    // 17,250,000,000 bytes prints as "17250000" KB, then "17250.0" MB, and stops at "17.25" GB.
    // Reading the text back makes the choice of unit see the rounding.
    std::snprintf(text, sizeof text, "%.*f", DECIMALS[unit], value);
    // 999,999 bytes reads "1 MB", never "1000 KB".
    if (unit + 1 < 6 && std::strtod(text, nullptr) >= 1000.0) {
      value /= 1000.0;
      ++unit;
      continue;
    }
    break;
  }
  std::string number = text;
  // Zeros are stripped only after a decimal point; otherwise "10" KB would shrink to "1".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return sign + number + " " + UNITS[unit];
}

}  // namespace kestrane
