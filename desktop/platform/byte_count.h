#pragma once

// Byte counts as the user sees them: decimal units in the file style ("17.2 GB").

#include <cstdint>
#include <string>

namespace kestrane {

// "Zero KB", "1 byte", "999 bytes", "12 KB", "1.5 MB", "17.25 GB", "2 TB": powers of 1000;
// kilobytes without decimals, megabytes with one, larger units with two, trailing zeros
// dropped. A negative count is written with a leading "-".
std::string fileStyleByteCount(std::int64_t bytes);

}  // namespace kestrane
