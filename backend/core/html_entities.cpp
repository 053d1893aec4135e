#include "backend/core/html_entities.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "backend/common/ascii.h"
#include "backend/common/utf8.h"

namespace kestrane {
namespace {

struct NamedEntity {
  const char* name;
  const char* value;
};

struct NumericFix {
  char32_t code;
  char32_t value;
};

#include "backend/core/html_entities_table.inc"

// The longest legacy name written without ';' ("frac12", "middot", ...).
constexpr size_t LEGACY_NAME_MAX = 6;
// A named reference spans at most this many code points before its optional ';'.
constexpr size_t NAMED_REFERENCE_MAX_CHARS = 32;

void append_numeric(std::string& out, unsigned long long code) {
  for (const NumericFix& fix : NUMERIC_FIXES) {
    if (fix.code == code) {
      append_utf8(out, fix.value);
      return;
    }
  }
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    append_utf8(out, REPLACEMENT_CHAR);
    return;
  }
  if (std::binary_search(std::begin(DROPPED_CODE_POINTS), std::end(DROPPED_CODE_POINTS),
                         static_cast<char32_t>(code))) {
    return;
  }
  append_utf8(out, static_cast<char32_t>(code));
}

// Decodes a numeric reference whose '#' is at `pos`; returns the position after it, or
// `pos` when there is no digit (then '&' stays literal).
size_t decode_numeric(std::string_view text, size_t pos, std::string& out) {
  size_t i = pos + 1;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const size_t digits_start = i;
  unsigned long long code = 0;
  constexpr unsigned long long SATURATED = 0x110000;  // anything above U+10FFFF
  while (i < text.size()) {
    const char c = text[i];
    int digit = hex ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
    if (digit < 0) break;
    code = std::min(code * (hex ? 16 : 10) + static_cast<unsigned long long>(digit), SATURATED);
    ++i;
  }
  if (i == digits_start) return pos;
  if (i < text.size() && text[i] == ';') ++i;
  append_numeric(out, code);
  return i;
}

// Decodes a named reference whose name starts at `pos`; returns the position after what
// it consumed (the run is consumed even when nothing in it is a known name).
size_t decode_named(std::string_view text, size_t pos, std::string& out) {
  size_t end = pos;
  size_t chars = 0;
  while (end < text.size() && chars < NAMED_REFERENCE_MAX_CHARS &&
         !ends_reference_name(static_cast<unsigned char>(text[end]))) {
    char32_t cp;
    end += decode_utf8_at(text, end, cp);
    ++chars;
  }
  if (chars == 0) return pos;
  if (end < text.size() && text[end] == ';') {
    ++end;
    ++chars;
  }
  const std::string_view run = text.substr(pos, end - pos);
  if (auto value = html_named_entity(run)) {
    out.append(*value);
    return end;
  }
  // The longest legacy name that starts the run, at least two characters, never the
  // whole run.
  const size_t longest = std::min(chars - 1, LEGACY_NAME_MAX);
  for (size_t len = longest; len >= 2; --len) {
    if (len > run.size()) continue;
    if (auto value = html_named_entity(run.substr(0, len))) {
      out.append(*value);
      out.append(run.substr(len));
      return end;
    }
  }
  out.push_back('&');
  out.append(run);
  return end;
}

}  // namespace

std::optional<std::string_view> html_named_entity(std::string_view name) {
  const auto* first = std::begin(NAMED_ENTITIES);
  const auto* last = std::end(NAMED_ENTITIES);
  const auto* it = std::lower_bound(
      first, last, name,
      [](const NamedEntity& entry, std::string_view key) { return entry.name < key; });
  if (it == last || std::string_view(it->name) != name) return std::nullopt;
  return std::string_view(it->value);
}

size_t decode_reference_at(std::string_view text, size_t amp, std::string& decoded) {
  decoded.clear();
  const size_t after = amp + 1;
  size_t next = after;
  if (after < text.size() && text[after] == '#') {
    next = decode_numeric(text, after, decoded);
  } else if (after < text.size()) {
    next = decode_named(text, after, decoded);
  }
  if (next == after) decoded.push_back('&');
  return next;
}

std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  html_unescape_to(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace kestrane
