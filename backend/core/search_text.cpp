#include "backend/core/search_text.h"

#include <algorithm>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/html_entities.h"

namespace kestrane {
namespace {

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_str(value);
}

bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string clean_text(std::string_view text) { return collapse_ws(html_unescape(text)); }
std::string clean_text(const std::string& text) { return clean_text(std::string_view(text)); }
std::string clean_text(const char* text) { return clean_text(std::string_view(text)); }
std::string clean_text(const Json& value) { return clean_text(value_text(value)); }

std::string clean_page_text(std::string_view text) {
  const std::string decoded = replace_all(html_unescape(text), "\u00a0", " ");

  // Runs of blanks, tabs, CR, FF and VT become one blank.
  std::string blanks;
  blanks.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size();) {
    if (is_line_blank(decoded[i])) {
      while (i < decoded.size() && is_line_blank(decoded[i])) ++i;
      blanks.push_back(' ');
    } else {
      blanks.push_back(decoded[i++]);
    }
  }

  // " *\n+ *" becomes one line feed.
  std::string lines;
  lines.reserve(blanks.size());
  const size_t n = blanks.size();
  for (size_t i = 0; i < n;) {
    if (blanks[i] != ' ' && blanks[i] != '\n') {
      lines.push_back(blanks[i++]);
      continue;
    }
    size_t j = i;
    while (j < n && blanks[j] == ' ') ++j;
    if (j < n && blanks[j] == '\n') {
      while (j < n && blanks[j] == '\n') ++j;
      while (j < n && blanks[j] == ' ') ++j;
      lines.push_back('\n');
    } else {
      lines.append(blanks, i, j - i);
    }
    i = j;
  }

  // Three or more line feeds become two.
  std::string out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    if (lines[i] != '\n') {
      out.push_back(lines[i++]);
      continue;
    }
    size_t j = i;
    while (j < lines.size() && lines[j] == '\n') ++j;
    out.append(std::min<size_t>(j - i, 2), '\n');
    i = j;
  }
  return strip(out);
}
std::string clean_page_text(const std::string& text) {
  return clean_page_text(std::string_view(text));
}
std::string clean_page_text(const char* text) { return clean_page_text(std::string_view(text)); }
std::string clean_page_text(const Json& value) { return clean_page_text(value_text(value)); }

}  // namespace kestrane
