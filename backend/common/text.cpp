/*
 * Supplies Python-like string operations on UTF-8 bytes: trimming, splitting, replacing, number
 * parsing, padding and escaping. Code that must classify characters walks the text with
 * decode_utf8_at, while searches for a given substring compare bytes and convert offsets to code
 * points only where the result needs them. Trimming and number parsing share skip_front and
 * skip_back, and read_digitpart then checks the digit syntax for both number parsers. No call
 * depends on an earlier one, but the walking loops rely on each decoding step consuming at least
 * one byte.
 */
#include "backend/common/text.h"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "backend/common/ascii.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"

namespace kestrane {
namespace {

// Code points with the byte offset where each starts; offsets has one extra entry, the
// total size, so [offsets[i], offsets[i + 1]) is code point i.
struct Decoded {
  std::u32string cps;
  std::vector<size_t> offsets;
};

Decoded decode(std::string_view s) {
  Decoded d;
  // The byte count is an upper bound for the number of code points, so neither container
  // reallocates while filling.
  d.cps.reserve(s.size());
  d.offsets.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    d.offsets.push_back(i);
    i += decode_utf8_at(s, i, cp);
    d.cps.push_back(cp);
  }
  // This end entry lets callers slice up to the last code point without a special case; empty text
  // yields offsets {0} and no code points.
  d.offsets.push_back(s.size());
  return d;
}

// Byte offset just past the leading code points that satisfy pred.
template <typename Pred>
size_t skip_front(std::string_view s, Pred pred) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_utf8_at(s, i, cp);
    if (!pred(cp)) break;
    i += n;
  }
  return i;
}

// Byte offset where the trailing run of code points that satisfy pred starts.
template <typename Pred>
size_t skip_back(std::string_view s, Pred pred) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    // Step back over continuation bytes to a plausible start (at most 3).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    size_t n = decode_utf8_at(s, start, cp);
    if (start + n != end) {
      // The bytes before `end` are not one whole sequence: the last byte stands alone.
      start = end - 1;
      // Only cp matters here; the returned length is ignored because the step back is fixed at one
      // byte.
      decode_utf8_at(s, start, cp);
    }
    if (!pred(cp)) break;
    end = start;
  }
  return end;
}

// Predicate for skip_front and skip_back that accepts any code point of the set, in any order.
// Comparing whole code points keeps a multi-byte character from matching on just one of its bytes.
struct CharSet {
  std::u32string set;
  bool operator()(char32_t cp) const { return set.find(cp) != std::u32string::npos; }
};

// left and right count copies of fill, not bytes, so a two-byte fill with left = 3 adds six bytes
// in front.
std::string pad(std::string_view s, size_t left, size_t right, char32_t fill) {
  std::string f = to_utf8(fill);
  std::string out;
  out.reserve(s.size() + (left + right) * f.size());
  for (size_t i = 0; i < left; ++i) out += f;
  out.append(s);
  for (size_t i = 0; i < right; ++i) out += f;
  return out;
}

// The blanks int()/float() strip: white space except U+001C-U+001F, which Python keeps
// as ASCII text (and then refuses) rather than reading them as blanks.
bool is_number_blank(char32_t cp) { return is_space(cp) && (cp < 0x1C || cp > 0x1F); }

// Python's int()/float() first map Unicode decimal digits to ASCII and strip white
// space; any other non-ASCII character makes the text invalid.
std::optional<std::string> ascii_number_text(std::string_view s) {
  size_t b = skip_front(s, is_number_blank);
  // For text that is all blank, skip_front gives the size and skip_back gives 0; taking the larger
  // makes the range empty instead of letting e - b wrap around.
  size_t e = std::max(b, skip_back(s, is_number_blank));
  std::string out;
  out.reserve(e - b);
  size_t i = b;
  while (i < e) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int d = decimal_digit_value(cp);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<char>('0' + d));
  }
  return out;
}

// digit (["_"] digit)* starting at i; returns false when there is none. Appends the
// digits without underscores.
bool read_digitpart(std::string_view t, size_t& i, std::string& out) {
  if (i >= t.size() || !is_ascii_digit(t[i])) return false;
  out.push_back(t[i++]);
  while (i < t.size()) {
    if (is_ascii_digit(t[i])) {
      out.push_back(t[i++]);
    } else if (t[i] == '_' && i + 1 < t.size() && is_ascii_digit(t[i + 1])) {
      out.push_back(t[i + 1]);
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

}  // namespace

std::string strip(std::string_view s) { return std::string(strip_view(s)); }

// The result points into s, so it must not outlive the caller's text; strip() is the owning form.
std::string_view strip_view(std::string_view s) {
  size_t b = skip_front(s, is_space);
  // When everything was stripped, skip_back would return 0 and subtracting b would wrap below
  // zero.
  if (b == s.size()) return {};
  return s.substr(b, skip_back(s, is_space) - b);
}

std::string lstrip(std::string_view s) { return std::string(s.substr(skip_front(s, is_space))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, skip_back(s, is_space))); }

// chars is a set rather than a prefix or suffix: stripping "xy" from "yxabcx" leaves "abc".
std::string strip_chars(std::string_view s, std::string_view chars) {
  CharSet set{to_u32(chars)};
  size_t b = skip_front(s, set);
  if (b == s.size()) return {};
  return std::string(s.substr(b, skip_back(s, set) - b));
}

std::string lstrip_chars(std::string_view s, std::string_view chars) {
  return std::string(s.substr(skip_front(s, CharSet{to_u32(chars)})));
}

std::string rstrip_chars(std::string_view s, std::string_view chars) {
  return std::string(s.substr(0, skip_back(s, CharSet{to_u32(chars)})));
}

// Runs of white space separate pieces and never yield empty ones. After maxsplit pieces the rest
// is kept as one, without its leading blanks but with its trailing ones: " a b  c " with maxsplit
// 1 gives "a" and "b  c ".
std::vector<std::string> split_ws(std::string_view s, int maxsplit) {
  Decoded d = decode(s);
  const size_t n = d.cps.size();
  auto part = [&](size_t a, size_t b) {
    return std::string(s.substr(d.offsets[a], d.offsets[b] - d.offsets[a]));
  };
  std::vector<std::string> out;
  size_t i = 0;
  // A negative maxsplit means no limit, expressed as a count that no text can use up; the other
  // splitters do the same.
  long long left = maxsplit < 0 ? std::numeric_limits<long long>::max() : maxsplit;
  while (left-- > 0) {
    while (i < n && is_space(d.cps[i])) ++i;
    if (i == n) break;
    // j marks the start of the word. Its first code point is already known not to be a space, so
    // the scan continues from the next one.
    size_t j = i++;
    while (i < n && !is_space(d.cps[i])) ++i;
    out.push_back(part(j, i));
  }
  // Reached with text left only when the split limit ran out, since the loop otherwise stops at i
  // == n.
  if (i < n) {
    while (i < n && is_space(d.cps[i])) ++i;
    if (i != n) out.push_back(part(i, n));
  }
  return out;
}

// Mirror image of split_ws that takes words from the end, so the unsplit rest is on the left and
// keeps its leading blanks: " a  b c " with maxsplit 1 gives " a  b" and "c".
std::vector<std::string> rsplit_ws(std::string_view s, int maxsplit) {
  Decoded d = decode(s);
  auto part = [&](size_t a, size_t b) {
    return std::string(s.substr(d.offsets[a], d.offsets[b] - d.offsets[a]));
  };
  std::vector<std::string> out;
  // Positions are one past the code point, so 0 means "before the start".
  size_t i = d.cps.size();
  long long left = maxsplit < 0 ? std::numeric_limits<long long>::max() : maxsplit;
  while (left-- > 0) {
    while (i > 0 && is_space(d.cps[i - 1])) --i;
    if (i == 0) break;
    size_t j = i--;
    while (i > 0 && !is_space(d.cps[i - 1])) --i;
    out.push_back(part(i, j));
  }
  if (i > 0) {
    while (i > 0 && is_space(d.cps[i - 1])) --i;
    if (i > 0) out.push_back(part(0, i));
  }
  // Pieces were collected from right to left and are returned in text order.
  std::reverse(out.begin(), out.end());
  return out;
}

// Adjacent separators give empty pieces, and the result has at least one element, so empty text
// gives one empty string. "a,b,c" split at "," with maxsplit 1 gives "a" and "b,c".
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would be found at start each time without moving it forward.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  size_t start = 0;
  long long left = maxsplit < 0 ? std::numeric_limits<long long>::max() : maxsplit;
  while (left-- > 0) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  size_t end = s.size();
  long long left = maxsplit < 0 ? std::numeric_limits<long long>::max() : maxsplit;
  while (left-- > 0 && end >= sep.size()) {
    // Cutting the view at end keeps a separator from overlapping one already used. For "aaa" and
    // "aa" the match is at 1, which leaves "a" and an empty last piece, whereas split() gives the
    // empty piece first.
    size_t at = s.substr(0, end).rfind(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(at + sep.size(), end - at - sep.size()));
    end = at;
  }
  out.emplace_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

Partition partition(std::string_view s, std::string_view sep) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  size_t at = s.find(sep);
  // Without a separator the whole text goes into the first field; rpartition puts it into the last
  // one, as Python does.
  if (at == std::string_view::npos) return {std::string(s), "", ""};
  return {std::string(s.substr(0, at)), std::string(sep), std::string(s.substr(at + sep.size()))};
}

Partition rpartition(std::string_view s, std::string_view sep) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  size_t at = s.rfind(sep);
  if (at == std::string_view::npos) return {"", "", std::string(s)};
  return {std::string(s.substr(0, at)), std::string(sep), std::string(s.substr(at + sep.size()))};
}

// Returns the byte offset and byte length of the first break at or after from, or npos and 0. from
// must lie on a code point boundary for the decoding to line up.
std::pair<size_t, size_t> find_line_break(std::string_view s, size_t from) {
  size_t at = from;
  while (at < s.size()) {
    char32_t cp = 0;
    const size_t length = decode_utf8_at(s, at, cp);
    if (is_line_break(cp)) {
      // CR followed by LF counts as one break of two bytes, otherwise splitlines would report an
      // empty line between them.
      const bool crlf = cp == '\r' && at + 1 < s.size() && s[at + 1] == '\n';
      return {at, crlf ? 2 : length};
    }
    at += length;
  }
  return {std::string_view::npos, 0};
}

// A break at the very end adds no empty last line: "a\r\nb\n" gives "a" and "b", and empty text
// gives no lines. With keepends each piece retains its own break bytes.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    const auto [at, length] = find_line_break(s, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, keepends ? at + length - start : at - start));
    start = at + length;
  }
  return out;
}

// One pass, no piece strings: every page line goes through here. Same result as joining
// split_ws's pieces with single spaces; invalid bytes are copied as they are.
std::string collapse_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    bool space;
    if (byte < 0x80) {
      // These ASCII ranges are tab to carriage return and U+001C to space, tested directly to
      // spare the decoding call.
      space = (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x20);
    } else {
      char32_t cp;
      n = decode_utf8_at(s, i, cp);
      space = is_space(cp);
    }
    if (space) {
      // A space is only noted here and written before the next kept character, so trailing blanks
      // vanish; leading ones vanish because out is still empty.
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(s.data() + i, n);
    }
    i += n;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// A negative count replaces every occurrence and 0 replaces none, unlike Regex::sub, where 0 means
// all.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to,
                        long long count) {
  if (count < 0) count = std::numeric_limits<long long>::max();
  std::string out;
  if (from.empty()) {
    // Python inserts `to` before every code point and at the end.
    size_t i = 0;
    while (i < s.size() && count > 0) {
      out.append(to);
      --count;
      char32_t cp;
      size_t n = decode_utf8_at(s, i, cp);
      out.append(s.substr(i, n));
      i += n;
    }
    // Bytes remain only if count ran out first. Otherwise the closing insertion needs one more
    // count: "ab" with "-" gives "-a-b-" without a limit, but "-a-b" with count 2.
    if (i < s.size())
      out.append(s.substr(i));
    else if (count > 0)
      out.append(to);
    return out;
  }
  size_t start = 0;
  while (count > 0) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search resumes in s after the match, so inserted text is never searched again and a `to`
    // that contains `from` cannot loop.
    start = at + from.size();
    --count;
  }
  out.append(s.substr(start));
  return out;
}

size_t count(std::string_view s, std::string_view sub) {
  // An empty substring matches before each code point and at the end, which agrees with
  // replace_all.
  if (sub.empty()) return cp_length(s) + 1;
  size_t n = 0, start = 0;
  while ((start = s.find(sub, start)) != std::string_view::npos) {
    ++n;
    // Skipping the whole match counts without overlap: "aa" occurs once in "aaa".
    start += sub.size();
  }
  return n;
}

std::string repeat(std::string_view s, long long n) {
  std::string out;
  if (n <= 0 || s.empty()) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (long long i = 0; i < n; ++i) out.append(s);
  return out;
}

bool contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

long long find_cp(std::string_view s, std::string_view sub) {
  size_t at = s.find(sub);
  // The search works on bytes and the hit is then converted: "a" in "éa" is at byte 2 but at code
  // point 1.
  return at == std::string_view::npos ? -1 : static_cast<long long>(byte_to_cp(s, at));
}

long long rfind_cp(std::string_view s, std::string_view sub) {
  size_t at = s.rfind(sub);
  return at == std::string_view::npos ? -1 : static_cast<long long>(byte_to_cp(s, at));
}

// Accepts an optional sign and digits with single underscores between them. Returns nullopt for
// bad syntax and also for values outside long long, where Python's int would grow.
std::optional<long long> parse_int(std::string_view s) {
  std::optional<std::string> t = ascii_number_text(s);
  if (!t) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (i < t->size() && ((*t)[i] == '+' || (*t)[i] == '-')) negative = (*t)[i++] == '-';
  std::string digits;
  if (!read_digitpart(*t, i, digits) || i != t->size()) return std::nullopt;
  unsigned long long value = 0;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : digits) {
    auto d = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, so the value cannot overflow. At 922337203685477580 a next digit 7
    // passes for a positive number, while 8 passes only for a negative one.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (negative)
    return value == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

std::optional<double> parse_float(std::string_view s) {
  std::optional<std::string> t = ascii_number_text(s);
  if (!t) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (i < t->size() && ((*t)[i] == '+' || (*t)[i] == '-')) negative = (*t)[i++] == '-';
  std::string_view rest = std::string_view(*t).substr(i);
  // The words are tested before any digits are read, and must fill the whole text after the sign.
  // The sign of a nan is dropped.
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (ascii_iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // clean is rebuilt in the form from_chars accepts: it takes a leading minus but no plus, and no
  // underscores. "+1_000.5" becomes "1000.5".
  std::string clean = negative ? "-" : "";
  bool int_part = read_digitpart(*t, i, clean);
  bool frac_part = false;
  if (i < t->size() && (*t)[i] == '.') {
    clean.push_back('.');
    ++i;
    frac_part = read_digitpart(*t, i, clean);
  }
  // Digits on one side of the point are enough, so "5." and ".5" pass while "." alone does not.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < t->size() && ((*t)[i] == 'e' || (*t)[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < t->size() && ((*t)[i] == '+' || (*t)[i] == '-')) clean.push_back((*t)[i++]);
    if (!read_digitpart(*t, i, clean)) return std::nullopt;
  }
  if (i != t->size()) return std::nullopt;

  double value = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives ±inf and underflow ±0 or a subnormal, as Python's float() does.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // from_chars leaves value unchanged when out of range, so the text is parsed again. The fixed
    // C locale keeps '.' as the decimal point whatever locale the process has set.
    return strtod_l(clean.c_str(), nullptr, c_locale);
  }
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

std::string format_thousands(long long n) {
  unsigned long long v =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 has 6 left at i = 1 and
    // 3 left at i = 4, giving "1,234,567".
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string py_str_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only if the text has single quotes and no double ones. If it has
  // both, single quotes enclose it and the inner single quotes are escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  static const char* HEX = "0123456789abcdef";
  auto hex = [&](std::string& out, char32_t v, int digits) {
    // Writes the highest nibble first and pads with zeros: 0x7 with two digits gives "07".
    for (int k = digits - 1; k >= 0; --k) out.push_back(HEX[(v >> (4 * k)) & 0xF]);
  };
  std::string out(1, quote);
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_utf8_at(s, i, cp);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      hex(out, cp, 2);
    } else if (cp < 0x80 || is_printable(cp)) {
      append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      out += "\\x";
      hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      hex(out, cp, 4);
    } else {
      out += "\\U";
      hex(out, cp, 8);
    }
    i += n;
  }
  out.push_back(quote);
  return out;
}

std::string escape_control_chars(std::string_view s) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool valid = true;
    size_t n = decode_utf8_at(s, i, cp, &valid);
    // Excludes the C0 controls, DEL and the C1 range U+0080 to U+009F; other valid characters are
    // copied unchanged.
    if (valid && cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F)) {
      out.append(s, i, n);
    } else {
      // Escapes the source bytes, not the code point, so U+0085 comes out as \xc2\x85 and invalid
      // bytes stay visible with their exact values.
      for (size_t k = i; k < i + n; ++k) {
        auto byte = static_cast<unsigned char>(s[k]);
        out += "\\x";
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0xF]);
      }
    }
    i += n;
  }
  return out;
}

std::string remove_explicit_bidi_controls(std::string_view s) {
  // Every one of them is encoded as E2 80 xx or E2 81 xx.
  if (s.find('\xE2') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (char byte : s) {
    out.push_back(byte);
    // Tested on what is kept so far, so that bytes of no UTF-8 on both sides of a removed
    // control cannot join into a new one (E2 | E2 80 AE | 80 AE). E2 only ever starts a
    // sequence, so three kept bytes that spell a control always read as one.
    const size_t size = out.size();
    if (size < 3 || out[size - 3] != '\xE2') continue;
    char32_t cp;
    bool valid = true;
    if (decode_utf8_at(out, size - 3, cp, &valid) == 3 && valid && is_explicit_bidi_control(cp)) {
      // Earlier bytes are now last again and are tested with the next ones: in the example above,
      // the first E2 then meets 80 AE and that control is removed too.
      out.resize(size - 3);
    }
  }
  return out;
}

// width counts code points, not bytes. Text that is already wide enough is returned whole, never
// cut, and that test also keeps width - len from wrapping.
std::string ljust(std::string_view s, size_t width, char32_t fill) {
  size_t len = cp_length(s);
  return len >= width ? std::string(s) : pad(s, 0, width - len, fill);
}

std::string rjust(std::string_view s, size_t width, char32_t fill) {
  size_t len = cp_length(s);
  return len >= width ? std::string(s) : pad(s, width - len, 0, fill);
}

std::string center(std::string_view s, size_t width, char32_t fill) {
  size_t len = cp_length(s);
  if (len >= width) return std::string(s);
  size_t marg = width - len;
  // With an odd margin the extra fill goes left if width is odd, and right otherwise, as in
  // Python. Length 2 in width 5 gives 2 left and 1 right; length 1 in width 4 gives 1 left and 2
  // right.
  size_t left = marg / 2 + (marg & width & 1);
  return pad(s, left, marg - left, fill);
}

}  // namespace kestrane
