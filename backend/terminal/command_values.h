#pragma once
// How slash commands read and show their values: numbers as typed in the composer, numbers
// as the status row shows them, and a saved file's path.
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// The whole text (white space around it allowed) as an ASCII decimal number with optional
// sign, fraction and exponent: "0.4", "-2", "1e-3", ".5". nullopt for anything else and for
// a number too large to hold (it would be infinite).
std::optional<double> read_command_real(std::string_view text);

// The whole text (white space around it allowed) as optionally signed ASCII decimal digits
// ("+7" and "007" are 7); nullopt for anything else and beyond 64 bits.
std::optional<long long> read_command_integer(std::string_view text);

// At most six significant digits, trailing zeros dropped, exponent form below 1e-4 and from
// 1e6 on: 0.4, 1, 1.05, 0.123457, 1e-05, 2e+06.
std::string general_number_format(double value);

// A path as written, with doubled separators, "." parts and a trailing separator dropped;
// ".." parts stay and a relative path stays relative ("" and "." both give ".").
std::string normal_path_text(std::string_view path);

}  // namespace kestrane
