/*
 * Converts between typed text and values for commands. Both number readers strip the text, match
 * all of it against a pattern and only then convert, so the pattern settles the accepted form and
 * the conversion settles the range.
 */
#include "backend/terminal/command_values.h"

#include <charconv>
#include <cmath>

#include "backend/common/regex.h"
#include "backend/common/text.h"

namespace kestrane {
namespace {

const Regex REAL_RE(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
const Regex INTEGER_RE("[+-]?[0-9]+");

}  // namespace

std::optional<double> read_command_real(std::string_view text) {
  const std::string trimmed = strip(text);
  // Keeps out words such as "inf" and "nan"; "5." passes, a lone "." does not.
  if (!REAL_RE.fullmatch(trimmed)) return std::nullopt;
  std::optional<double> value = parse_float(trimmed);
  // "1e999" fits the pattern but has no finite double.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<long long> read_command_integer(std::string_view text) {
  const std::string trimmed = strip(text);
  if (!INTEGER_RE.fullmatch(trimmed)) return std::nullopt;
  return parse_int(trimmed);
}

std::string general_number_format(double value) {
  // printf's "%g" in the C locale, whatever locale the screen has set.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buffer, result.ptr);
}

std::string normal_path_text(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& part : split(path, "/")) {
    // "/a//./b/" keeps "a" and "b" and gives "/a/b".
    if (part.empty() || part == ".") continue;
    kept.push_back(part);
  }
  const std::string joined = join(kept, "/");
  if (absolute) return "/" + joined;
  return joined.empty() ? "." : joined;
}

}  // namespace kestrane
