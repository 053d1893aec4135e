#pragma once

// Character classes and case mappings with Python str semantics (Unicode data from
// utf8proc). White space and line breaks are Python's fixed sets, not utf8proc's.

#include <string>
#include <string_view>

namespace kestrane {

// The 23 of those code points at U+0080 and above.
bool is_non_ascii_space(char32_t cp);
// Exactly the 29 code points for which Python's str.isspace() is true. Inline for the
// ASCII ones, which are most of what is asked.
inline bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return is_non_ascii_space(cp);
}
// The code points str.splitlines() breaks on (CRLF is handled by splitlines itself).
bool is_line_break(char32_t cp);

// Two-letter general category ("Lu", "Cf", "Cn" for unassigned, ...).
const char* general_category(char32_t cp);
// Category C* (Cc, Cf, Cs, Co, Cn) or Zl / Zp.
bool is_control_or_format(char32_t cp);
// The explicit embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069): they
// reorder the text around them, so "a\u202Efdp.exe" shows as "aexe.pdf". A label loses them
// (remove_explicit_bidi_controls); it keeps the implicit marks, which right-to-left text needs.
inline bool is_explicit_bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}
// Unicode's Bidi_Control set: the explicit controls and the implicit marks U+061C, U+200E and
// U+200F. A link keeps none of them raw (encode_bidi_controls_in_url), as browsers show none
// in an address: a mark still decides which way the slashes and dots beside it go.
inline bool is_bidi_control(char32_t cp) {
  return is_explicit_bidi_control(cp) || cp == 0x061C || cp == 0x200E || cp == 0x200F;
}

// Unicode decimal digits (category Nd); decimal_digit_value is -1 for anything else.
bool is_decimal_digit(char32_t cp);
int decimal_digit_value(char32_t cp);
// Python str.isdigit / isnumeric per code point.
bool is_digit(char32_t cp);
bool is_numeric(char32_t cp);
// Python str.isalpha: categories Lu, Ll, Lt, Lm, Lo.
bool is_alpha(char32_t cp);
// Python str.isalnum: alpha, decimal, digit or numeric.
bool is_alnum(char32_t cp);
// Python re's \w: alnum or '_'.
bool is_word_char(char32_t cp);
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);
bool is_printable(char32_t cp);

// Python's str.isX methods over a whole string (false for "").
bool str_isspace(std::string_view s);
bool str_isalpha(std::string_view s);
bool str_isalnum(std::string_view s);
bool str_isdecimal(std::string_view s);
bool str_isdigit(std::string_view s);
bool str_isnumeric(std::string_view s);
// Cased-character rules as Python: at least one cased character and none of the other case.
bool str_isupper(std::string_view s);
bool str_islower(std::string_view s);
bool str_isprintable(std::string_view s);
bool str_isascii(std::string_view s);

// Full Unicode case mappings like str.lower() / str.upper() / str.casefold():
// U+0130 lowers to "i̇", final sigma, "ß".upper() == "SS", ...
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string casefold(std::string_view s);
// str.capitalize() / str.title() / str.swapcase().
std::string capitalize(std::string_view s);
std::string title(std::string_view s);
std::string swapcase(std::string_view s);

}  // namespace kestrane
