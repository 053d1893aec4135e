#pragma once

// Internet date-times (RFC 3339) as the installer's files carry them.

#include <string_view>

namespace kestrane {

// True for "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset, naming a
// real date and time; fractional seconds, a missing zone or any other form give false.
bool isInternetDateTime(std::string_view text);

}  // namespace kestrane
