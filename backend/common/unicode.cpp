/*
 * Classifies code points and maps the case of UTF-8 strings, both to Python's rules. Class tests
 * are mostly binary searches in sorted constant tables. Case mapping asks an exception table first
 * and falls back to utf8proc's one-to-one functions. Mappings that depend on neighbouring
 * characters decode the text to UTF-32 first, while upper-casing and folding decode one code point
 * at a time. Invalid bytes are decoded as U+FFFD, so they reach a mapped result as that character.
 */
#include "backend/common/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "backend/common/utf8.h"

namespace kestrane {
namespace {

// Both ends are inclusive. Tables of these must be sorted by `first` without overlaps, because
// in_ranges tests a single candidate range.
struct CodeRange {
  char32_t first, last;
};
// `first_value` is the digit value of `first`; the values rise by one with each code point up to
// `last`.
struct DecimalRange {
  char32_t first, last;
  int first_value;
};
// `utf8` is the whole replacement as a NUL-terminated string and may hold several code points.
// Tables must be sorted by `cp` for find_exception.
struct CaseException {
  char32_t cp;
  const char* utf8;
};

#include "backend/common/unicode_tables.inc"

template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  // This finds the first range that starts after cp, so the range just before it is the one
  // candidate that can hold cp. When the result is the table's begin, cp lies below every range
  // and there is nothing to step back to.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

template <size_t N>
const char* find_exception(const CaseException (&table)[N], char32_t cp) {
  // lower_bound stops at the first entry not below cp, which may be a larger one or the end, hence
  // the equality test before the entry is used.
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const CaseException& e, char32_t v) { return e.cp < v; });
  return (it != std::end(table) && it->cp == cp) ? it->utf8 : nullptr;
}

bool is_cased(char32_t cp) { return in_ranges(CASED_RANGES, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(CASE_IGNORABLE_RANGES, cp); }
bool is_titlecase(char32_t cp) {
  return cp <= 0x10FFFF &&
         utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LT;
}

using SimpleMap = utf8proc_int32_t (*)(utf8proc_int32_t);

template <size_t N>
void append_mapped(std::string& out, char32_t cp, const CaseException (&table)[N], SimpleMap fn) {
  // ASCII skips the table search: 'a' (0x61) minus 32 is 'A' (0x41). Title mapping is kept out
  // because this branch has no case for it and would return the letter unchanged.
  if (cp < 0x80 && fn != utf8proc_totitle) {
    char c = static_cast<char>(cp);
    if (fn == utf8proc_tolower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (fn == utf8proc_toupper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out.push_back(c);
    return;
  }
  // Exceptions must come before utf8proc's function, which returns a single code point and so
  // cannot expand "ß" to "SS".
  if (const char* s = find_exception(table, cp)) {
    out.append(s);
    return;
  }
  // Values beyond Unicode do not go to utf8proc; append_utf8 writes them as U+FFFD.
  if (cp > 0x10FFFF) {
    append_utf8(out, cp);
    return;
  }
  append_utf8(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(cp))));
}

// Python's handle_capital_sigma: Σ lowers to ς after a cased letter (skipping
// case-ignorable ones) unless a cased letter follows (again skipping those).
char32_t lower_sigma(const std::u32string& s, size_t i) {
  // Walks back to the nearest character that is not case-ignorable. In "ΑΣ" that is a cased Α and
  // nothing follows, so the result is ς (U+03C2); in "ΣΑ" nothing comes before, so it is σ
  // (U+03C3).
  size_t j = i;
  char32_t c = 0;
  // Tells a real stop from running off the start of the text, where `c` would still hold the last
  // ignorable character or 0.
  bool found = false;
  while (j > 0) {
    c = s[--j];
    if (!is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  bool final_sigma = found && is_cased(c);
  if (final_sigma) {
    for (j = i + 1; j < s.size(); ++j) {
      if (!is_case_ignorable(s[j])) break;
    }
    // Reaching the end of the text means that no cased letter follows.
    final_sigma = j == s.size() || !is_cased(s[j]);
  }
  return final_sigma ? 0x3C2 : 0x3C3;
}

// Takes the whole text and an index instead of one code point, because the lower case of Σ depends
// on its neighbours.
void append_lower(std::string& out, const std::u32string& s, size_t i) {
  if (s[i] == 0x3A3)
    append_utf8(out, lower_sigma(s, i));
  else
    append_mapped(out, s[i], LOWER_EXCEPTIONS, utf8proc_tolower);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename Pred>
bool all_cps(std::string_view s, Pred pred) {
  // Python's isX methods are false for an empty string, while the loop alone would return true.
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    if (!pred(cp)) return false;
  }
  return true;
}

// At least one code point with `wanted` case and none with `other` case or titlecase.
bool only_cased_as(std::string_view s, bool (*wanted)(char32_t), bool (*other)(char32_t)) {
  bool cased = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    // One character of the other case settles the answer, whereas uncased ones are passed over:
    // "A1" counts as upper case, "1" as neither because `cased` stays false.
    if (other(cp) || is_titlecase(cp)) return false;
    if (wanted(cp)) cased = true;
  }
  return cased;
}

}  // namespace

bool is_non_ascii_space(char32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Narrower than is_space: U+001F, for example, is white space but does not end a line.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

const char* general_category(char32_t cp) {
  // Out-of-range values count as unassigned, which also makes is_control_or_format true for them.
  if (cp > 0x10FFFF) return "Cn";
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp));
}

bool is_control_or_format(char32_t cp) {
  const char* cat = general_category(cp);
  // The first letter covers all C categories. Of the Z categories, Zl and Zp match but Zs does
  // not, so an ordinary blank is not a control.
  return cat[0] == 'C' || (cat[0] == 'Z' && (cat[1] == 'l' || cat[1] == 'p'));
}

int decimal_digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  auto it = std::upper_bound(std::begin(DECIMAL_RANGES), std::end(DECIMAL_RANGES), cp,
                             [](char32_t v, const DecimalRange& r) { return v < r.first; });
  // cp lies before the first range; stepping back from here would leave the table.
  if (it == std::begin(DECIMAL_RANGES)) return -1;
  --it;
  if (cp > it->last) return -1;
  // With a range that starts at U+0660 and has first_value 0, U+0663 gives 0 + 3 = 3.
  return it->first_value + static_cast<int>(cp - it->first);
}

bool is_decimal_digit(char32_t cp) { return decimal_digit_value(cp) >= 0; }
bool is_digit(char32_t cp) { return in_ranges(DIGIT_RANGES, cp); }
bool is_numeric(char32_t cp) { return in_ranges(NUMERIC_RANGES, cp); }

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(ALPHA_RANGES, cp);
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) return is_alpha(cp) || (cp >= '0' && cp <= '9');
  return is_alpha(cp) || is_decimal_digit(cp) || is_digit(cp) || is_numeric(cp);
}

bool is_word_char(char32_t cp) { return cp == '_' || is_alnum(cp); }
bool is_upper(char32_t cp) { return in_ranges(UPPERCASE_RANGES, cp); }
bool is_lower(char32_t cp) { return in_ranges(LOWERCASE_RANGES, cp); }
bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return in_ranges(PRINTABLE_RANGES, cp);
}

bool str_isspace(std::string_view s) { return all_cps(s, is_space); }
bool str_isalpha(std::string_view s) { return all_cps(s, is_alpha); }
bool str_isalnum(std::string_view s) { return all_cps(s, is_alnum); }
bool str_isdecimal(std::string_view s) { return all_cps(s, is_decimal_digit); }
bool str_isdigit(std::string_view s) { return all_cps(s, is_digit); }
bool str_isnumeric(std::string_view s) { return all_cps(s, is_numeric); }
bool str_isascii(std::string_view s) { return is_ascii(s); }

// Python calls the empty string printable, so it is answered before all_cps, which returns false
// for it.
bool str_isprintable(std::string_view s) { return s.empty() || all_cps(s, is_printable); }

bool str_isupper(std::string_view s) { return only_cased_as(s, is_upper, is_lower); }
bool str_islower(std::string_view s) { return only_cased_as(s, is_lower, is_upper); }

std::string to_lower(std::string_view s) {
  // Pure ASCII has no sigma and no mapping that changes the length, so it can be lowered in place
  // without decoding.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::u32string u = to_u32(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < u.size(); ++i) append_lower(out, u, i);
  return out;
}

// No upper-case mapping here looks at neighbours, so the text is decoded one code point at a time
// without a UTF-32 copy. The reserved size is just a hint, as "ß" and others may expand.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    append_mapped(out, cp, UPPER_EXCEPTIONS, utf8proc_toupper);
  }
  return out;
}

std::string casefold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    // Fold exceptions take precedence over lower-casing. Σ then becomes σ wherever it stands:
    // lower_sigma would make the result depend on its position, and texts that differ only in case
    // could fail to match.
    if (const char* f = find_exception(FOLD_EXCEPTIONS, cp))
      out.append(f);
    else if (cp == 0x3A3)
      append_utf8(out, 0x3C3);
    else
      append_mapped(out, cp, LOWER_EXCEPTIONS, utf8proc_tolower);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::u32string u = to_u32(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < u.size(); ++i) {
    // The first character gets its title form and not its upper form, since a digraph such as
    // U+01C6 has a separate titlecase letter. The rest is lowered with the full text as context
    // for sigma.
    if (i == 0)
      append_mapped(out, u[i], TITLE_EXCEPTIONS, utf8proc_totitle);
    else
      append_lower(out, u, i);
  }
  return out;
}

std::string title(std::string_view s) {
  std::u32string u = to_u32(s);
  std::string out;
  out.reserve(s.size());
  bool previous_is_cased = false;
  for (size_t i = 0; i < u.size(); ++i) {
    if (previous_is_cased)
      append_lower(out, u, i);
    else
      append_mapped(out, u[i], TITLE_EXCEPTIONS, utf8proc_totitle);
    // Looks at the source character, not at its mapping. An apostrophe is not cased, so the letter
    // after it starts a new word: "it's" becomes "It'S", as in Python.
    previous_is_cased = is_cased(u[i]);
  }
  return out;
}

std::string swapcase(std::string_view s) {
  std::u32string u = to_u32(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < u.size(); ++i) {
    // Characters that are neither upper nor lower case, titlecase letters among them, are copied
    // as they are. A Σ goes through append_lower and so may become a final ς.
    if (is_upper(u[i]))
      append_lower(out, u, i);
    else if (is_lower(u[i]))
      append_mapped(out, u[i], UPPER_EXCEPTIONS, utf8proc_toupper);
    else
      append_utf8(out, u[i]);
  }
  return out;
}

}  // namespace kestrane
