/*
 * Writes Json values as text and reads text back, in the manner of Python's json module.
 * json_dumps runs a Writer that recurses over the value and appends to one buffer. json_loads and
 * json_raw_decode run a Reader, whose value() picks a method from the first character. The reading
 * methods take a start index and store the index just past what they read in end; on failure they
 * record the error through fail() and return false, which their callers pass straight up. The
 * public functions catch exceptions and return a fallback instead.
 */
#include "backend/common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"

namespace kestrane {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// A lone surrogate kept by the reader as its three WTF-8 bytes (ED A0..BF 80..BF).
bool wtf8_surrogate_at(std::string_view s, size_t i, char32_t& cp) {
  // All three bytes must be present. After ED, a second byte of A0 to BF means a surrogate; 80 to
  // 9F is still an ordinary character and is left to the normal decoder.
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xED) return false;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return false;
  // For ED A0 80 the second byte gives 20 << 6 = 800, so the result is D800.
  cp = 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  return true;
}

// Takes one UTF-16 unit; bits above the low sixteen would be lost, so larger code points must be
// split first.
void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

// Surrogates are put into the three-byte pattern by hand: D83D becomes ED A0 BD.
void append_wtf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    append_utf8(out, cp);
  }
}

// Keeps a reference to the options and pointers to their separators, so these must outlive it;
// json_dumps builds and drops it within one call.
class Writer {
 public:
  explicit Writer(const JsonDumpOptions& o) : o_(o) {
    bool indented = o.indent >= 0;
    item_sep_ = o.item_separator ? o.item_separator : (indented ? "," : ", ");
    key_sep_ = o.key_separator ? o.key_separator : ": ";
  }

  // level is the nesting depth of v itself: its children are written at level + 1 and its closing
  // bracket is indented by level.
  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        // JSON has no numbers for these; they get the names that Reader::value takes back under
        // allow_nan.
        if (std::isnan(d)) {
          out_ += "NaN";
        } else if (std::isinf(d)) {
          out_ += d > 0 ? "Infinity" : "-Infinity";
        } else {
          out_ += float_repr(d);
        }
        break;
      }
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::binary: {
        // Not produced by the program; written as a list of byte values.
        Json bytes = Json::array();
        for (auto b : v.get_binary()) bytes.push_back(static_cast<int>(b));
        array(bytes, level);
        break;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(int level) {
    // A negative indent means one line; an indent of 0 still breaks lines but adds no spaces.
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(o_.indent) * static_cast<size_t>(level), ' ');
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    newline(level + 1);
    bool first = true;
    for (const auto& item : v) {
      if (!first) {
        out_ += item_sep_;
        newline(level + 1);
      }
      first = false;
      value(item, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& map = v.get_ref<const Json::object_t&>();
    // Pointers are sorted instead of members, which leaves the value untouched and copies no
    // strings.
    std::vector<const Json::object_t::value_type*> items;
    items.reserve(map.size());
    for (const auto& kv : map) items.push_back(&kv);
    // UTF-8 byte order is code-point order.
    if (o_.sort_keys) {
      std::stable_sort(items.begin(), items.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    newline(level + 1);
    bool first = true;
    for (const auto* kv : items) {
      if (!first) {
        out_ += item_sep_;
        newline(level + 1);
      }
      first = false;
      string(kv->first);
      out_ += key_sep_;
      value(kv->second, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  void string(std::string_view s) {
    out_ += '"';
    size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"':
            out_ += "\\\"";
            break;
          case '\\':
            out_ += "\\\\";
            break;
          case '\n':
            out_ += "\\n";
            break;
          case '\r':
            out_ += "\\r";
            break;
          case '\t':
            out_ += "\\t";
            break;
          case '\b':
            out_ += "\\b";
            break;
          case '\f':
            out_ += "\\f";
            break;
          default:
            // JSON requires control characters to be escaped; DEL is escaped only to keep
            // ensure_ascii output printable.
            if (c < 0x20 || (c == 0x7F && o_.ensure_ascii)) {
              append_u_escape(out_, c);
            } else {
              out_ += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      char32_t cp;
      size_t len;
      if (wtf8_surrogate_at(s, i, cp)) {
        len = 3;
        if (!o_.ensure_ascii) cp = REPLACEMENT_CHAR;
      } else {
        len = decode_utf8_at(s, i, cp);
      }
      if (!o_.ensure_ascii) {
        append_utf8(out_, cp);
      } else if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        append_u_escape(out_, 0xD800 | (v >> 10));
        append_u_escape(out_, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out_, cp);
      }
      i += len;
    }
    out_ += '"';
  }

  const JsonDumpOptions& o_;
  const char* item_sep_;
  const char* key_sep_;
  std::string out_;
};

// Deeper nesting than this is refused whatever the options say: the reader recurses.
constexpr size_t HARD_DEPTH_LIMIT = 10000;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A recursive-descent reader that follows CPython's json scanner step for step, so
// that what is accepted, and the message and position of each error, are the same.
class Reader {
 public:
  Reader(std::string_view s, const JsonReadOptions& o)
      : s_(s), n_(s.size()), o_(o), max_depth_(std::min(o.max_depth, HARD_DEPTH_LIMIT)) {}

  // Python's scan_once: a value exactly at i.
  bool value(size_t i, Json& out, size_t& end, size_t depth) {
    if (i >= n_) return fail("Expecting value", i);
    char c = s_[i];
    switch (c) {
      case '"': {
        std::string str;
        if (!string(i, str, end)) return false;
        out = std::move(str);
        return true;
      }
      case '{':
        // Depth counts open containers: a top-level array runs at depth 1, and a number inside it
        // adds nothing.
        return object(i, out, end, depth + 1);
      case '[':
        return array(i, out, end, depth + 1);
      case 'n':
        // A word that does not match falls through to number(), which fails with "Expecting value"
        // at i, so a misspelt keyword gets the same error as any other stray character.
        if (word_at(i, "null")) return literal(i, "null", nullptr, out, end);
        break;
      case 't':
        if (word_at(i, "true")) return literal(i, "true", true, out, end);
        break;
      case 'f':
        if (word_at(i, "false")) return literal(i, "false", false, out, end);
        break;
      case 'N':
        if (word_at(i, "NaN")) return constant(i, "NaN", NAN_VALUE, out, end);
        break;
      case 'I':
        if (word_at(i, "Infinity")) return constant(i, "Infinity", INF_VALUE, out, end);
        break;
      case '-':
        if (word_at(i, "-Infinity")) return constant(i, "-Infinity", -INF_VALUE, out, end);
        break;
      default:
        break;
    }
    return number(i, out, end);
  }

  // Returns false so that callers can record and leave in one statement. With positioned false the
  // message is shown as it stands, without line and column.
  bool fail(std::string message, size_t pos, bool positioned = true) {
    error_ = std::move(message);
    error_pos_ = pos;
    positioned_ = positioned;
    return false;
  }

  // The error text: Python's "<msg>: line L column C (char P)", positions in code points.
  std::string error_text() const {
    if (!positioned_ || !o_.want_error_text) return error_;
    size_t pos = std::min(error_pos_, n_);
    size_t beyond = error_pos_ - pos;  // raw_decode asked past the end
    size_t char_pos = byte_to_cp(s_, pos) + beyond;
    size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + pos, '\n'));
    // The search ends before pos, so a newline at pos still belongs to the line it closes. pos 0
    // is handled apart because pos - 1 would wrap and search the whole text.
    size_t last_nl = pos == 0 ? std::string_view::npos : s_.rfind('\n', pos - 1);
    size_t column =
        last_nl == std::string_view::npos ? char_pos + 1 : char_pos - byte_to_cp(s_, last_nl);
    return error_ + ": line " + std::to_string(line) + " column " + std::to_string(column) +
           " (char " + std::to_string(char_pos) + ")";
  }
  size_t error_pos() const { return std::min(error_pos_, n_); }

  size_t skip_ws(size_t i) const {
    while (i < n_ && is_ws(s_[i])) ++i;
    return i;
  }

 private:
  // substr shortens at the end of the text, so a cut-off word compares unequal. It throws for i
  // beyond the size, which value() has ruled out before calling.
  bool word_at(size_t i, std::string_view w) const { return s_.substr(i, w.size()) == w; }

  static constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
  static constexpr double INF_VALUE = std::numeric_limits<double>::infinity();

  // The keyword `word` (already matched at i) read as `value`.
  static bool literal(size_t i, std::string_view word, Json value, Json& out, size_t& end) {
    out = std::move(value);
    end = i + word.size();
    return true;
  }

  // NaN / Infinity / -Infinity: an error unless allow_nan.
  bool constant(size_t i, std::string_view word, double value, Json& out, size_t& end) {
    if (!o_.allow_nan) {
      return fail("nonstandard JSON constant: " + std::string(word), i, false);
    }
    return literal(i, word, value, out, end);
  }

  // quote is the index of the opening quote. Decoded text is appended to out, which callers pass
  // in empty, and end is set just past the closing quote. The inner loop copies plain characters
  // up to a quote or backslash; the outer loop deals with whichever stopped it.
  bool string(size_t quote, std::string& out, size_t& end) {
    size_t i = quote + 1;
    while (true) {
      char c = 0;
      while (i < n_) {
        c = s_[i];
        if (c == '"' || c == '\\') break;
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && o_.strict) return fail("Invalid control character at", i);
        if (u < 0x80) {
          out += c;
          ++i;
        } else {
          char32_t cp;
          bool valid = false;
          // Bytes that are not valid UTF-8 become U+FFFD instead of failing the read.
          size_t len = decode_utf8_at(s_, i, cp, &valid);
          if (valid) {
            out.append(s_.substr(i, len));
          } else {
            append_utf8(out, REPLACEMENT_CHAR);
          }
          i += len;
        }
      }
      if (i >= n_) return fail("Unterminated string starting at", quote);
      if (c == '"') {
        end = i + 1;
        return true;
      }
      ++i;  // past the backslash
      if (i >= n_) return fail("Unterminated string starting at", quote);
      c = s_[i];
      if (c != 'u') {
        char decoded;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            decoded = c;
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          default:
            // i already stands on the letter, so i - 1 points the error at the backslash.
            return fail("Invalid \\escape", i - 1);
        }
        out += decoded;
        ++i;
        continue;
      }
      // i stands on the u. The four hex digits run from here to stop - 1, so digits - 1 and stop -
      // 5 both name the position of the u.
      size_t digits = i + 1;
      size_t stop = digits + 4;
      // Like CPython, at least one character must follow the four digits.
      if (stop >= n_) return fail("Invalid \\uXXXX escape", digits - 1);
      char32_t cp = 0;
      for (size_t k = digits; k < stop; ++k) {
        int h = hex_digit_value(s_[k]);
        if (h < 0) return fail("Invalid \\uXXXX escape", stop - 5);
        cp = (cp << 4) | static_cast<char32_t>(h);
      }
      if (cp >= 0xD800 && cp <= 0xDBFF && stop + 6 < n_ && s_[stop] == '\\' &&
          s_[stop + 1] == 'u') {
        char32_t low = 0;
        size_t stop2 = stop + 6;
        for (size_t k = stop + 2; k < stop2; ++k) {
          int h = hex_digit_value(s_[k]);
          if (h < 0) return fail("Invalid \\uXXXX escape", stop2 - 5);
          low = (low << 4) | static_cast<char32_t>(h);
        }
        // D83D and DE00 give 10000 + (3D << 10 | 200) = 1F600. If the second unit is no low
        // surrogate, stop stays where it was and that escape is read on its own in the next round.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + (((cp - 0xD800) << 10) | (low - 0xDC00));
          stop = stop2;
        }
      }
      // When not replaced, a lone surrogate is stored by append_wtf8 as three bytes that the
      // Writer recognises.
      if (o_.replace_lone_surrogates && cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      append_wtf8(out, cp);
      i = stop;
    }
  }

  // Takes the longest start that is a JSON number and leaves the rest to the caller: 01 reads as 0
  // with end on the 1, and 1.x reads as 1 with end on the dot.
  bool number(size_t start, Json& out, size_t& end) {
    size_t i = start;
    if (s_[i] == '-') {
      ++i;
      if (i >= n_) return fail("Expecting value", start);
    }
    if (s_[i] >= '1' && s_[i] <= '9') {
      ++i;
      while (i < n_ && is_ascii_digit(s_[i])) ++i;
    } else if (s_[i] == '0') {
      ++i;
    } else {
      return fail("Expecting value", start);
    }
    bool is_float = false;
    if (i + 1 < n_ && s_[i] == '.' && is_ascii_digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < n_ && is_ascii_digit(s_[i])) ++i;
    }
    if (i + 1 < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      // Remembered so that an exponent without digits can be given back: 1e+x reads as the integer
      // 1 with end on the e.
      size_t e_start = i;
      ++i;
      if (i + 1 < n_ && (s_[i] == '-' || s_[i] == '+')) ++i;
      while (i < n_ && is_ascii_digit(s_[i])) ++i;
      if (is_ascii_digit(s_[i - 1])) {
        is_float = true;
      } else {
        i = e_start;
      }
    }
    end = i;
    std::string_view text = s_.substr(start, i - start);
    // Integers try signed 64 bits, then unsigned, then double: 9223372036854775808 fits only the
    // second, 18446744073709551616 neither.
    if (!is_float) {
      std::int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        out = v;
        return true;
      }
      std::uint64_t u;
      // from_chars takes no minus sign for an unsigned type, so a number below the signed range
      // goes on to the double.
      r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        out = u;
        return true;
      }
      // Beyond 64 bits: kept as the nearest double.
    }
    out = parse_double(text);
    return true;
  }

  // The text is a valid JSON number. Out-of-range values become inf or zero, as
  // Python's float() gives them.
  static double parse_double(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports overflow and underflow with the same code and leaves d unmodified, so the
    // digits below must tell which it was.
    if (r.ec == std::errc()) return d;
    bool negative = text[0] == '-';
    // Decimal exponent of the first non-zero digit decides overflow vs underflow.
    size_t i = negative ? 1 : 0;
    long long position = 0;  // exponent of the digit at i
    size_t int_end = text.find_first_of(".eE", i);
    if (int_end == std::string_view::npos) int_end = text.size();
    // The digit just before the dot has exponent 0, so 123.4 starts at 2.
    position = static_cast<long long>(int_end - i) - 1;
    long long lead = std::numeric_limits<long long>::min();
    for (size_t k = i; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      if (text[k] == '.') continue;
      if (text[k] != '0') {
        lead = position;
        break;
      }
      // In 0.05 two zeros are passed and the 5 is reached at -2.
      --position;
    }
    long long exponent = 0;
    size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      size_t k = e + 1;
      bool eneg = false;
      if (text[k] == '+' || text[k] == '-') eneg = text[k++] == '-';
      for (; k < text.size(); ++k) {
        // The cap is applied after each digit, so even a very long exponent cannot overflow.
        exponent = std::min<long long>(exponent * 10 + (text[k] - '0'), 1'000'000'000LL);
      }
      if (eneg) exponent = -exponent;
    }
    // lead is still the minimum when all digits are zero, and the result is then zero. Otherwise
    // 1e400 has the sum 400 and becomes infinity, while 1e-400 has -400 and becomes zero.
    double magnitude = (lead != std::numeric_limits<long long>::min() && lead + exponent > 0)
                           ? std::numeric_limits<double>::infinity()
                           : 0.0;
    return negative ? -magnitude : magnitude;
  }

  // open is the index of the brace, and depth already counts this object. Members keep the order
  // in which their keys first appear, and a repeated key overwrites the value in place: a=1, b=2,
  // a=3 ends as a=3, b=2.
  bool object(size_t open, Json& out, size_t& end, size_t depth) {
    if (depth > max_depth_) return fail("Maximum nesting depth exceeded", open);
    out = Json::object();
    // Working on the map's underlying container lets a member be appended without the map's own
    // search for the key. Keeping keys unique is therefore the duty of the lookup below.
    auto& items = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    std::unordered_map<std::string, size_t> index;  // used once the object grows
    std::string duplicate;
    size_t duplicate_pos = 0;
    bool has_duplicate = false;
    size_t i = skip_ws(open + 1);
    if (i >= n_ || s_[i] != '}') {
      while (true) {
        if (i >= n_ || s_[i] != '"') {
          return fail("Expecting property name enclosed in double quotes", i);
        }
        size_t key_pos = i;
        std::string key;
        // i goes in by value as the start and by reference as the end, so the call moves it past
        // the key.
        if (!string(i, key, i)) return false;
        i = skip_ws(i);
        if (i >= n_ || s_[i] != ':') return fail("Expecting ':' delimiter", i);
        i = skip_ws(i + 1);
        Json member;
        if (!value(i, member, i, depth)) return false;

        size_t found = items.size();
        // Small objects are scanned. The seventeenth member finds 16 items and builds the hash
        // index from them; items.size() as the value of found means the key is new.
        if (items.size() < 16) {
          for (size_t k = 0; k < items.size(); ++k) {
            if (items[k].first == key) {
              found = k;
              break;
            }
          }
        } else {
          if (index.empty()) {
            for (size_t k = 0; k < items.size(); ++k) index.emplace(items[k].first, k);
          }
          auto it = index.find(key);
          if (it != index.end()) found = it->second;
        }
        if (found < items.size()) {
          if (!has_duplicate) {
            has_duplicate = true;
            duplicate = key;
            duplicate_pos = key_pos;
          }
          items[found].second = std::move(member);
        } else {
          // Must come before the emplace_back: the current size is the new member's position, and
          // the key is moved from there.
          if (!index.empty()) index.emplace(key, items.size());
          items.emplace_back(std::move(key), std::move(member));
        }

        i = skip_ws(i);
        if (i < n_ && s_[i] == '}') break;
        if (i >= n_ || s_[i] != ',') return fail("Expecting ',' delimiter", i);
        // The loop then demands a quote, so a comma before the closing brace is an error.
        i = skip_ws(i + 1);
      }
    }
    end = i + 1;
    // Like an object_pairs_hook, the refusal comes once the object is complete.
    if (has_duplicate && o_.reject_duplicate_keys) {
      return fail("duplicate JSON key: " + duplicate, duplicate_pos, false);
    }
    return true;
  }

  bool array(size_t open, Json& out, size_t& end, size_t depth) {
    if (depth > max_depth_) return fail("Maximum nesting depth exceeded", open);
    out = Json::array();
    size_t i = skip_ws(open + 1);
    if (i >= n_ || s_[i] != ']') {
      while (true) {
        Json item;
        // A value is also required after each comma, so [1,] fails here with the position of the
        // bracket.
        if (!value(i, item, i, depth)) return false;
        out.push_back(std::move(item));
        i = skip_ws(i);
        if (i < n_ && s_[i] == ']') break;
        if (i >= n_ || s_[i] != ',') return fail("Expecting ',' delimiter", i);
        i = skip_ws(i + 1);
      }
    }
    end = i + 1;
    return true;
  }

  std::string_view s_;
  size_t n_;
  const JsonReadOptions& o_;
  size_t max_depth_;
  std::string error_;
  // A byte offset that may lie past the end of the text: error_pos() clamps it, while error_text()
  // adds the excess to the character position.
  size_t error_pos_ = 0;
  bool positioned_ = true;
};

// Starts from a fresh result, so a partly read value is not handed out with the error.
JsonParse failed(const Reader& reader) {
  JsonParse result;
  result.error = reader.error_text();
  result.error_pos = reader.error_pos();
  return result;
}

}  // namespace

std::string json_dumps(const Json& value, const JsonDumpOptions& options) {
  try {
    Writer writer(options);
    writer.value(value, 0);
    return writer.take();
  } catch (...) {
    // Only allocation can fail here.
    return "null";
  }
}

// Reads one value exactly at pos: white space in front is not skipped, and text behind it is left
// alone, with end telling the caller where to go on.
JsonParse json_raw_decode(std::string_view text, size_t pos, const JsonReadOptions& options) {
  try {
    Reader reader(text, options);
    JsonParse result;
    size_t end = 0;
    if (!reader.value(pos, result.value, end, 0)) return failed(reader);
    result.ok = true;
    result.end = end;
    return result;
  } catch (...) {
    JsonParse result;
    result.error = "JSON value could not be read";
    result.error_pos = std::min(pos, text.size());
    return result;
  }
}

JsonParse json_loads(std::string_view text, const JsonReadOptions& options) {
  try {
    Reader reader(text, options);
    // Without this test a leading byte order mark would only be reported as "Expecting value".
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
      reader.fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
      return failed(reader);
    }
    JsonParse result;
    size_t end = 0;
    if (!reader.value(reader.skip_ws(0), result.value, end, 0)) return failed(reader);
    // Unlike json_raw_decode, this must use up the whole text: white space may follow the value,
    // but 1 2 fails with "Extra data" at the 2.
    end = reader.skip_ws(end);
    if (end != text.size()) {
      reader.fail("Extra data", end);
      return failed(reader);
    }
    result.ok = true;
    result.end = end;
    return result;
  } catch (...) {
    JsonParse result;
    result.error = "JSON value could not be read";
    return result;
  }
}

}  // namespace kestrane
