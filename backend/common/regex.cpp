/*
 * Runs Python-style regular expressions on PCRE2. The constructor rewrites a pattern into PCRE2's
 * syntax, compiles it for searching and collects its group names; the two anchored variants follow
 * on first use. Matching passes through exec(), which works on per-thread PCRE2 state and copies
 * the byte offsets out before another match can overwrite them. run() turns one result into a
 * match that owns its data, while for_each_match() walks successive matches and carries the
 * counting, listing, replacing and splitting functions. PCRE2 limit errors come back as "no
 * match", whereas bad patterns and bad replacement templates throw.
 */
#include "backend/common/regex.h"

// Must stand before the include: pcre2.h uses it to map the generic names such as pcre2_match to
// the 8-bit library, which takes UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "backend/common/ascii.h"
#include "backend/common/utf8.h"

namespace kestrane {

// Group names with their numbers, searched in order. An unknown name gives -1, which matched()
// takes as a group that did not take part, so name lookups need no separate error path. Matches
// share this object with the Regex and can outlive it.
struct RegexNames {
  std::vector<std::pair<std::string, int>> entries;
  int find(std::string_view name) const {
    for (const auto& [n, i] : entries)
      if (n == name) return i;
    return -1;
  }
};

namespace {

// Limits that turn runaway backtracking into "no match" instead of a hang.
constexpr uint32_t MATCH_LIMIT = 20'000'000;
constexpr uint32_t DEPTH_LIMIT = 500'000;
// PCRE2 takes this limit in kibibytes, so the product means 64 MiB; the two JIT stack sizes below
// are in bytes, 32 KiB growing to 8 MiB.
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 8 * 1024 * 1024;

// Python's str.isspace() set, as class contents, and its complement.
constexpr const char* SPACE_RANGES =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// Spelled out because a negated set cannot be nested in a class such as "[\S,]". Each range fills
// a gap in SPACE_RANGES, for instance \x{21}-\x{84} between \x{20} and \x{85}, so the two strings
// must change together.
constexpr const char* NON_SPACE_RANGES =
    "\\x{0}-\\x{8}\\x{e}-\\x{1b}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}"
    "\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}"
    "\\x{2060}-\\x{2fff}\\x{3001}-\\x{10ffff}";

bool is_oct(char c) { return c >= '0' && c <= '7'; }

size_t utf8_len_at(std::string_view s, size_t i) {
  char32_t cp;
  return decode_utf8_at(s, i, cp);
}

// The braces keep following text out of the number: 0x41 followed by a literal "5" becomes
// "\x{41}5". The longest result, with 16 hex digits, takes 21 bytes including the NUL and fits the
// buffer.
std::string hex_escape(unsigned long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "\\x{%lx}", v);
  return buf;
}

// Rewrites the parts of Python's pattern syntax that PCRE2 reads differently.
class Translator {
 public:
  Translator(std::string_view p, bool verbose) : p_(p), verbose_(verbose) {}

  // One pass from left to right. Each handler must move i_ forward on every path or the loop would
  // not end, and in_class_ decides which handler sees the next character, because the same escape
  // can mean different things inside and outside brackets.
  std::string run() {
    detect_leading_verbose();
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (in_class_)
        class_char(c);
      else
        top_char(c);
    }
    return out_;
  }

 private:
  // Runs before the main pass, which has to know whether "#" starts a comment. It only looks ahead
  // and leaves i_ at 0, so the groups are still translated later. For "(?i)(?x)a#b", k goes from 0
  // to 4 to 8 and the second group sets verbose_. A scoped "(?x:" ends the scan, as no ")" follows
  // its letters.
  void detect_leading_verbose() {
    // Global inline flags must lead the pattern in Python: "(?x)" or "(?ix)" etc.
    size_t k = 0;
    while (p_.substr(k, 2) == "(?") {
      size_t j = k + 2;
      while (j < p_.size() && std::string_view("aiLmsux").find(p_[j]) != std::string_view::npos)
        ++j;
      if (j >= p_.size() || p_[j] != ')' || j == k + 2) break;
      if (p_.substr(k + 2, j - k - 2).find('x') != std::string_view::npos) verbose_ = true;
      k = j + 1;
    }
  }

  // Moves a whole code point, so a multi-byte character stays in one piece. The constructor of
  // Regex has already refused patterns that are not valid UTF-8.
  void copy_char() {
    size_t n = utf8_len_at(p_, i_);
    out_.append(p_.substr(i_, n));
    i_ += n;
  }

  // \u, \U, \x and octal escapes, shared by both contexts. Returns false if not one.
  bool numeric_escape(char e) {
    auto hex_run = [&](size_t count) -> bool {
      if (i_ + 2 + count > p_.size()) return false;
      for (size_t k = 0; k < count; ++k)
        if (hex_digit_value(p_[i_ + 2 + k]) < 0) return false;
      unsigned long v = std::stoul(std::string(p_.substr(i_ + 2, count)), nullptr, 16);
      out_ += hex_escape(v);
      i_ += 2 + count;
      return true;
    };
    if (e == 'x') return hex_run(2);
    if (e == 'u') return hex_run(4);
    if (e == 'U') return hex_run(8);
    return false;
  }

  // Starts at the backslash and reads up to max_digits octal digits: "\101" gives 1*64 + 0*8 + 1 =
  // 65, written as "\x{41}". Callers check that at least one octal digit follows.
  void octal(size_t max_digits) {
    size_t j = i_ + 1;
    unsigned long v = 0;
    while (j < p_.size() && j < i_ + 1 + max_digits && is_oct(p_[j])) v = v * 8 + (p_[j++] - '0');
    out_ += hex_escape(v);
    i_ = j;
  }

  // The order of the tests matters: "\0" has to be taken before the general digit case, which
  // would make it a reference to group 0, and escapes are handled before "[", "(" and "#" so that
  // an escaped one has no special effect.
  void top_char(char c) {
    if (c == '\\' && i_ + 1 < p_.size()) {
      char e = p_[i_ + 1];
      switch (e) {
        case 's':
          // PCRE2's own \s leaves out \x1c to \x1f, which Python counts as whitespace, so the set
          // is written out.
          out_ += "[" + std::string(SPACE_RANGES) + "]";
          i_ += 2;
          return;
        case 'S':
          out_ += "[" + std::string(NON_SPACE_RANGES) + "]";
          i_ += 2;
          return;
        // Python's \Z matches only at the very end, which is PCRE2's \z; PCRE2's \Z would also
        // match before a final newline.
        case 'Z':
          out_ += "\\z";
          i_ += 2;
          return;
        // In PCRE2 \v stands for any vertical whitespace, in Python for the single character 0x0b.
        case 'v':
          out_ += "\\x{b}";
          i_ += 2;
          return;
        default:
          break;
      }
      if (numeric_escape(e)) return;
      if (e == '0') {
        // \0 plus up to two more octal digits: a character, never a group.
        size_t j = i_ + 1;
        // The bound i_ + 4 covers the 0 and two more digits: "\0128" gives 012 = 10, written
        // "\x{a}", and the 8 stays as literal text.
        unsigned long v = 0;
        while (j < p_.size() && j < i_ + 4 && is_oct(p_[j])) v = v * 8 + (p_[j++] - '0');
        out_ += hex_escape(v);
        i_ = j;
        return;
      }
      if (is_ascii_digit(e)) {
        // Three octal digits make a character; otherwise one or two digits are a group.
        if (i_ + 3 < p_.size() && is_oct(e) && is_oct(p_[i_ + 2]) && is_oct(p_[i_ + 3])) {
          octal(3);
          return;
        }
        // Takes at most two digits, so "\189" becomes "\g{18}" followed by a literal 9. The braced
        // form stops PCRE2 from joining later digits to the number or reading it as octal.
        size_t j = i_ + 1;
        std::string num;
        while (j < p_.size() && j < i_ + 3 && is_ascii_digit(p_[j])) num.push_back(p_[j++]);
        out_ += "\\g{" + num + "}";
        i_ = j;
        return;
      }
      // The backslash and its character are copied together, so that "\[" or "\(" is not looked at
      // again as the start of a class or group.
      out_.push_back('\\');
      ++i_;
      copy_char();
      return;
    }
    if (c == '[') {
      out_.push_back('[');
      ++i_;
      in_class_ = true;
      if (i_ < p_.size() && p_[i_] == '^') {
        out_.push_back('^');
        ++i_;
      }
      // A "]" directly after "[" or "[^" is a member of the set. It is consumed here, before
      // class_char() could take it for the end: "[]a]" becomes "[\]a]".
      if (i_ < p_.size() && p_[i_] == ']') {
        out_ += "\\]";
        ++i_;
      }
      return;
    }
    // Copied as one block, since a "[" or backslash inside the comment would otherwise switch the
    // translator's state. An unclosed comment is passed on to its end for PCRE2 to report.
    if (c == '(' && p_.substr(i_, 3) == "(?#") {
      size_t close = p_.find(')', i_);
      size_t end = close == std::string_view::npos ? p_.size() : close + 1;
      out_.append(p_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    // Only the opening and the kept letters are written; i_ stops at ")" or ":", which the next
    // step copies. "(?iu)" thus becomes "(?i)" and "(?u:a)" becomes "(?:a)". If neither character
    // follows the letters, nothing is consumed and the text is copied as it stands.
    if (c == '(' && p_.substr(i_, 2) == "(?" && i_ + 2 < p_.size() &&
        std::string_view("aiLmsux-").find(p_[i_ + 2]) != std::string_view::npos) {
      // Inline flags: 'u' is PCRE2's default here (UCP), so drop it.
      size_t j = i_ + 2;
      std::string flags;
      while (j < p_.size() && std::string_view("aiLmsux-").find(p_[j]) != std::string_view::npos) {
        if (p_[j] != 'u') flags.push_back(p_[j]);
        ++j;
      }
      if (j < p_.size() && (p_[j] == ')' || p_[j] == ':')) {
        if (flags.empty() && p_[j] == ')') {
          i_ = j + 1;  // "(?u)" alone
          return;
        }
        out_ += "(?" + flags;
        i_ = j;
        return;
      }
    }
    if (c == '{' && i_ + 1 < p_.size() && p_[i_ + 1] == ',') {
      // Python reads "{,n}" as "{0,n}".
      size_t j = i_ + 2;
      while (j < p_.size() && is_ascii_digit(p_[j])) ++j;
      // Only the brace is consumed here. For "{,3}" the output gets "{0", and the following steps
      // copy ",3}".
      if (j > i_ + 2 && j < p_.size() && p_[j] == '}') {
        out_ += "{0";
        ++i_;
        return;
      }
    }
    // Skips to the line end so that brackets in a comment do not open a class. The newline itself
    // is left for the next step, and it also ends the comment for PCRE2, because compile() fixes
    // the newline to LF.
    if (c == '#' && verbose_) {
      size_t nl = p_.find('\n', i_);
      size_t end = nl == std::string_view::npos ? p_.size() : nl;
      out_.append(p_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    copy_char();
  }

  // Inside brackets there are no group references, anchors or comments. The whitespace ranges go
  // in without brackets of their own, since the class is already open, and \b is a backspace
  // instead of a word boundary.
  void class_char(char c) {
    if (c == ']') {
      out_.push_back(']');
      ++i_;
      in_class_ = false;
      return;
    }
    if (c == '[') {
      out_ += "\\[";  // Python has no POSIX classes: "[[:alpha:]]" is a plain set
      ++i_;
      return;
    }
    if (c == '\\' && i_ + 1 < p_.size()) {
      char e = p_[i_ + 1];
      if (e == 's') {
        out_ += SPACE_RANGES;
        i_ += 2;
        return;
      }
      if (e == 'S') {
        out_ += NON_SPACE_RANGES;
        i_ += 2;
        return;
      }
      if (e == 'v') {
        out_ += "\\x{b}";
        i_ += 2;
        return;
      }
      if (e == 'b') {
        out_ += "\\x{8}";
        i_ += 2;
        return;
      }
      if (numeric_escape(e)) return;
      // One to three octal digits are a character here, even where the same text outside a class
      // names a group: "[\1]" becomes "[\x{1}]".
      if (is_oct(e)) {
        octal(3);
        return;
      }
      out_.push_back('\\');
      ++i_;
      copy_char();
      return;
    }
    copy_char();
  }

  // A view of the caller's pattern, which has to stay alive until run() returns.
  std::string_view p_;
  bool verbose_;
  bool in_class_ = false;
  // Byte index of the next unread character of p_.
  size_t i_ = 0;
  std::string out_;
};

// PCRE2 objects that one thread reuses for its matches, whichever Regex they belong to. The
// context carries the limits and the JIT stack; neither the stack nor the match data may serve two
// matches at the same time.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  uint32_t data_pairs = 0;

  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    jit_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    // Without a stack of its own, JIT code falls back to PCRE2's default of 32 KiB on the machine
    // stack, so a failed allocation lowers the limit but does not prevent matching.
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  // The block only grows, so a pattern with few groups reuses the one made for a larger pattern.
  // If allocation fails, data_pairs goes back to 0 and the next call tries again. The contents
  // last until the thread's next match.
  pcre2_match_data* data_for(uint32_t pairs) {
    if (!data || data_pairs < pairs) {
      pcre2_match_data_free(data);
      data = pcre2_match_data_create(pairs, nullptr);
      data_pairs = data ? pairs : 0;
    }
    return data;
  }
};

// PCRE2 10.42 with PCRE2_MATCH_INVALID_UTF reads past the end of the subject when it
// ends in an incomplete or stray multi-byte sequence (seen with \b at the end). Such subjects are
// matched from a copy with NUL padding, so the extra reads stay in bounds and see bytes
// that cannot complete the sequence.
bool needs_padding(std::string_view s) {
  size_t n = s.size();
  if (n == 0 || static_cast<unsigned char>(s[n - 1]) < 0x80) return false;
  // Only a last code point that is complete and valid is safe.
  size_t start = n - 1;
  // Steps back over continuation bytes to the likely lead byte, at most four bytes from the end.
  // C3 A9 decodes to length 2 and reaches the end, so no padding is needed; for C3 A9 A9 the same
  // length stops one byte short, so it is.
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  char32_t cp;
  bool valid = false;
  size_t len = decode_utf8_at(s, start, cp, &valid);
  return !(valid && start + len == n);
}

std::string padded_copy(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s);
  out.append(8, '\0');
  return out;
}

// Each thread builds its state on first use and frees it when it ends, so matches in different
// threads need no lock here.
ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

// Template pieces: literal text, or a group number.
struct TemplatePiece {
  std::string literal;
  // -1 marks a literal piece; 0 is the whole match.
  int group = -1;
};

// Splits a replacement once, before any matching, so a bad template throws even when the text has
// no match. "a\1b" gives the literal "a", group 1 and the literal "b"; neighbouring literal
// characters share one piece.
std::vector<TemplatePiece> parse_template(std::string_view repl, size_t group_count,
                                          const RegexNames& names) {
  std::vector<TemplatePiece> pieces;
  std::string lit;
  // clear() is needed after the move, which leaves the string with unspecified contents that could
  // run into the next literal.
  auto flush = [&] {
    if (!lit.empty()) pieces.push_back({std::move(lit), -1});
    lit.clear();
  };
  // group_count itself is allowed, since groups count from 1 and 0 is the whole match. The pending
  // literal is flushed first to keep the pieces in text order.
  auto add_group = [&](long long g) {
    if (g < 0 || static_cast<size_t>(g) > group_count)
      throw std::invalid_argument("invalid group reference " + std::to_string(g));
    flush();
    pieces.push_back({"", static_cast<int>(g)});
  };
  size_t i = 0;
  while (i < repl.size()) {
    char c = repl[i];
    if (c != '\\') {
      lit.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= repl.size()) throw std::invalid_argument("bad escape (end of pattern)");
    char e = repl[i + 1];
    if (e == 'g') {
      if (i + 2 >= repl.size() || repl[i + 2] != '<') throw std::invalid_argument("missing <");
      size_t close = repl.find('>', i + 3);
      if (close == std::string_view::npos)
        throw std::invalid_argument("missing >, unterminated name");
      std::string_view name = repl.substr(i + 3, close - i - 3);
      if (name.empty()) throw std::invalid_argument("missing group name");
      bool numeric = true;
      for (char d : name) numeric = numeric && is_ascii_digit(d);
      if (numeric) {
        // Nine digits give at most 999999999, which fits an int, so neither stoll nor the cast in
        // add_group() can overflow.
        if (name.size() > 9) throw std::invalid_argument("invalid group reference");
        add_group(std::stoll(std::string(name)));
      } else {
        int g = names.find(name);
        if (g < 0) throw std::invalid_argument("unknown group name '" + std::string(name) + "'");
        add_group(g);
      }
      i = close + 1;
      continue;
    }
    if (e == '0') {
      size_t j = i + 1;
      unsigned v = 0;
      while (j < repl.size() && j < i + 4 && is_oct(repl[j])) v = v * 8 + (repl[j++] - '0');
      append_utf8(lit, v & 0xFF);
      i = j;
      continue;
    }
    if (is_ascii_digit(e)) {
      // One or two digits name a group, unless three octal digits make a character.
      bool two = i + 2 < repl.size() && is_ascii_digit(repl[i + 2]);
      if (two && is_oct(e) && is_oct(repl[i + 2]) && i + 3 < repl.size() && is_oct(repl[i + 3])) {
        // "\101" gives 64 + 0 + 1 = 65, "A". The value is a code point, not a byte: "\351" is 233
        // and is stored as the two UTF-8 bytes of that character. "\400" is 256 and is refused.
        unsigned v = (e - '0') * 64 + (repl[i + 2] - '0') * 8 + (repl[i + 3] - '0');
        if (v > 0377) throw std::invalid_argument("octal escape value outside of range 0-0o377");
        append_utf8(lit, v);
        i += 4;
        continue;
      }
      // Two digits are always taken together: "\12" means group 12 and throws if the pattern has
      // fewer groups, instead of being read as group 1 and a "2".
      add_group(two ? (e - '0') * 10 + (repl[i + 2] - '0') : e - '0');
      i += two ? 3 : 2;
      continue;
    }
    switch (e) {
      case 'a':
        lit.push_back('\a');
        break;
      case 'b':
        lit.push_back('\b');
        break;
      case 'f':
        lit.push_back('\f');
        break;
      case 'n':
        lit.push_back('\n');
        break;
      case 'r':
        lit.push_back('\r');
        break;
      case 't':
        lit.push_back('\t');
        break;
      case 'v':
        lit.push_back('\v');
        break;
      case '\\':
        lit.push_back('\\');
        break;
      default:
        if (is_ascii_alpha(e)) throw std::invalid_argument(std::string("bad escape \\") + e);
        // Unknown escapes of other characters stay as they are.
        lit.push_back('\\');
        lit.push_back(e);
    }
    i += 2;
  }
  flush();
  return pieces;
}

}  // namespace

// ---- RegexMatch ----

bool RegexMatch::matched(int n) const {
  // The offsets lie in pairs, start at 2n and end at 2n + 1. The bounds check also makes a match
  // without offsets, an unknown name's -1 and a too large number read as not matched.
  if (n < 0 || static_cast<size_t>(n) * 2 + 1 >= ovector_.size()) return false;
  return ovector_[2 * n] != NPOS;
}

bool RegexMatch::matched(std::string_view name) const { return matched(group_index(name)); }

// A group that took no part and one that matched nothing both give an empty string; matched()
// tells them apart.
std::string RegexMatch::group(int n) const {
  if (!matched(n)) return {};
  return subject_->substr(ovector_[2 * n], ovector_[2 * n + 1] - ovector_[2 * n]);
}

std::string RegexMatch::group(std::string_view name) const { return group(group_index(name)); }

size_t RegexMatch::start(int n) const { return matched(n) ? ovector_[2 * n] : NPOS; }
size_t RegexMatch::end(int n) const { return matched(n) ? ovector_[2 * n + 1] : NPOS; }
// Offsets are kept in bytes; the _cp forms convert them to the code point positions that Python
// reports.
size_t RegexMatch::start_cp(int n) const {
  return matched(n) ? byte_to_cp(*subject_, ovector_[2 * n]) : NPOS;
}
size_t RegexMatch::end_cp(int n) const {
  return matched(n) ? byte_to_cp(*subject_, ovector_[2 * n + 1]) : NPOS;
}
size_t RegexMatch::group_count() const { return ovector_.empty() ? 0 : ovector_.size() / 2 - 1; }

int RegexMatch::group_index(std::string_view name) const {
  return names_ ? names_->find(name) : -1;
}

// Group 0 is left out, and the result has one entry per group of the pattern. A group that took no
// part is nullopt, while an empty match is an empty string.
std::vector<std::optional<std::string>> RegexMatch::groups() const {
  std::vector<std::optional<std::string>> out;
  for (size_t g = 1; g <= group_count(); ++g) {
    if (matched(static_cast<int>(g)))
      out.emplace_back(group(static_cast<int>(g)));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

// ---- RegexMatchView ----

bool RegexMatchView::matched(int n) const {
  if (n < 0 || static_cast<size_t>(n) >= pairs_) return false;
  return ovector_[2 * n] != NPOS;
}

// The result points into the text given to for_each_match(), so no bytes are copied and it is
// valid only as long as that text.
std::string_view RegexMatchView::group(int n) const {
  if (!matched(n)) return {};
  return subject_.substr(ovector_[2 * n], ovector_[2 * n + 1] - ovector_[2 * n]);
}

size_t RegexMatchView::start_cp(int n) const {
  return matched(n) ? byte_to_cp(subject_, ovector_[2 * n]) : NPOS;
}
size_t RegexMatchView::end_cp(int n) const {
  return matched(n) ? byte_to_cp(subject_, ovector_[2 * n + 1]) : NPOS;
}

int RegexMatchView::group_index(std::string_view name) const {
  return names_ && *names_ ? (*names_)->find(name) : -1;
}

// The view's offsets live in a buffer of for_each_match() and change with the next match, so
// anything kept beyond the callback has to be copied like this. Each call copies the whole
// subject; finditer() shares one copy instead.
RegexMatch RegexMatchView::to_match() const {
  RegexMatch m;
  m.subject_ = std::make_shared<const std::string>(subject_);
  if (names_) m.names_ = *names_;
  m.ovector_.assign(ovector_, ovector_ + 2 * pairs_);
  return m;
}

// ---- Regex ----

struct Regex::Impl {
  // The values index `codes` and `once` and also fill the low two bits of exec()'s
  // kind_and_options.
  enum Kind { SEARCH = 0, ANCHORED = 1, FULL = 2 };
  std::string translated;
  uint32_t options = 0;
  std::array<pcre2_code*, 3> codes{};
  // A once_flag can be neither copied nor moved; Regex is movable because it holds Impl through a
  // pointer.
  std::array<std::once_flag, 3> once;
  uint32_t capture_count = 0;
  std::shared_ptr<const RegexNames> names;

  ~Impl() {
    for (auto* c : codes) pcre2_code_free(c);
  }

  static pcre2_code* compile(const std::string& pattern, uint32_t options) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // Set explicitly, because the default depends on how the PCRE2 library was built. As in
    // Python, only "\n" then ends a line.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed, so a NUL inside the pattern does not cut it short. The offset in the
    // error message counts in the translated text, which can differ from the caller's pattern.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw std::invalid_argument(std::string("bad regular expression: ") +
                                  reinterpret_cast<const char*>(msg) + " at offset " +
                                  std::to_string(offset));
    }
    // JIT support is required: with a PCRE2 library built without it, this fails for every
    // pattern. The code is freed before the throw because no owner has it yet.
    const int jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    if (jit != 0) {
      pcre2_code_free(code);
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(jit, msg, sizeof msg);
      throw RegexJitError(std::string("regular expression JIT compile failed (") +
                          reinterpret_cast<const char*>(msg) + "): " + pattern);
    }
    return code;
  }

  // The anchored variants are compiled on first use so that JIT covers them too. A
  // RegexJitError leaves the variant uncompiled and reaches the caller (call_once tries
  // again next time).
  const pcre2_code* code(Kind kind) {
    std::call_once(once[kind], [&] {
      if (!codes[kind]) {
        // PCRE2 has to know the end condition while it matches, so that it can backtrack: a full
        // match of "a|ab" on "ab" rejects "a" and goes on to "ab", which a check of the end
        // afterwards would miss.
        uint32_t extra = kind == ANCHORED ? PCRE2_ANCHORED
                         : kind == FULL   ? PCRE2_ANCHORED | PCRE2_ENDANCHORED
                                          : 0;
        try {
          codes[kind] = compile(translated, options | extra);
        } catch (const std::invalid_argument&) {
          codes[kind] = nullptr;  // cannot happen: the same pattern compiled before
        }
      }
    });
    return codes[kind];
  }
};

Regex::Regex(std::string_view python_pattern, unsigned flags)
    : pattern_(python_pattern), impl_(std::make_unique<Impl>()) {
  if (!is_valid_utf8(python_pattern))
    throw std::invalid_argument("bad regular expression: pattern is not valid UTF-8");
  // \C (one code unit) is no Python escape, and the JIT cannot run it in UTF mode.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF |
                     PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C;
  if (flags & RX_IGNORECASE) options |= PCRE2_CASELESS;
  // Together with PCRE2_ALT_CIRCUMFLEX, "^" then also matches after a newline that ends the text,
  // as in Python; PCRE2 by itself leaves that place out.
  if (flags & RX_MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & RX_DOTALL) options |= PCRE2_DOTALL;
  if (flags & RX_VERBOSE) options |= PCRE2_EXTENDED;
  impl_->translated = Translator(python_pattern, (flags & RX_VERBOSE) != 0).run();
  impl_->options = options;
  // Compiled at once, so that a bad pattern throws from the constructor. Storing the result in
  // impl_ hands over ownership, and the empty call_once below marks the slot as done for code().
  pcre2_code* code = Impl::compile(impl_->translated, options);
  impl_->codes[Impl::SEARCH] = code;
  std::call_once(impl_->once[Impl::SEARCH], [] {});
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);

  auto names = std::make_shared<RegexNames>();
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t k = 0; k < name_count; ++k) {
    PCRE2_SPTR entry = table + static_cast<size_t>(k) * entry_size;
    // An entry in PCRE2's name table is the group number in two bytes, high byte first, followed
    // by the NUL-terminated name: bytes 0 and 3 mean group 3.
    int number = (entry[0] << 8) | entry[1];
    names->entries.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  impl_->names = std::move(names);
}

Regex::~Regex() = default;
// Defined here, where Impl is complete. A moved-from Regex has no Impl and may only be destroyed
// or assigned to.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::group_count() const { return impl_->capture_count; }

// The low two bits select the variant and 4 forbids an empty match at pos. `ov` may be null when
// only the answer counts; otherwise it needs room for two offsets for the whole match and for each
// group. The full buffer is passed along with pos, so lookbehind and \b still see the text before
// pos.
bool Regex::exec(std::string_view buffer, size_t pos, unsigned kind_and_options, size_t* ov) const {
  auto kind = static_cast<Impl::Kind>(kind_and_options & 3);
  uint32_t match_options = (kind_and_options & 4) ? PCRE2_NOTEMPTY_ATSTART : 0;
  const pcre2_code* code = impl_->code(kind);
  if (!code) return false;
  // A position past the end counts as the end, where an empty match is still possible.
  if (pos > buffer.size()) pos = buffer.size();
  ThreadMatchState& st = thread_state();
  size_t pairs = impl_->capture_count + 1;
  pcre2_match_data* md = st.data_for(static_cast<uint32_t>(pairs));
  if (!md || !st.context) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(buffer.data()), buffer.size(), pos,
                       match_options, md, st.context);
  // No match, or a match/depth/heap/JIT-stack limit: all read as "no match".
  if (rc <= 0) return false;
  if (ov) {
    const PCRE2_SIZE* raw = pcre2_get_ovector_pointer(md);
    for (size_t g = 0; g < pairs; ++g) {
      // rc is one more than the highest group that was set: "(a)|(b)" on "a" gives 2, so group 2
      // gets NPOS. Requiring the end not to precede the start keeps the length subtraction in
      // group() from wrapping.
      bool set =
          g < static_cast<size_t>(rc) && raw[2 * g] != PCRE2_UNSET && raw[2 * g + 1] >= raw[2 * g];
      ov[2 * g] = set ? raw[2 * g] : RegexMatch::NPOS;
      ov[2 * g + 1] = set ? raw[2 * g + 1] : RegexMatch::NPOS;
    }
  }
  return true;
}

namespace {

// The text to hand to PCRE2: the caller's own bytes, or a padded copy when it ends
// mid-sequence. `view` always has the caller's length.
class MatchBuffer {
 public:
  explicit MatchBuffer(std::string_view text) : view_(text) {
    if (needs_padding(text)) {
      padded_ = padded_copy(text);
      view_ = std::string_view(padded_.data(), text.size());
    }
  }
  // view_ may point into padded_, and a copied object's view would still refer to the first one's
  // bytes.
  MatchBuffer(const MatchBuffer&) = delete;
  MatchBuffer& operator=(const MatchBuffer&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string padded_;
  std::string_view view_;
};

// Offsets for one match: on the stack for the usual few groups.
class OffsetBuffer {
 public:
  explicit OffsetBuffer(size_t pairs) : size_(2 * pairs) {
    if (size_ > local_.size()) heap_.resize(size_);
  }
  size_t* data() { return heap_.empty() ? local_.data() : heap_.data(); }
  const size_t* data() const { return heap_.empty() ? local_.data() : heap_.data(); }
  size_t size() const { return size_; }

 private:
  // Sixteen offsets cover the whole match and seven groups. A pattern with nine groups needs 20
  // and uses heap_, and data() tells the two cases apart by whether heap_ is empty.
  std::array<size_t, 16> local_{};
  std::vector<size_t> heap_;
  size_t size_;
};

}  // namespace

// When `subject` is given it must hold the same bytes as `text`, because the offsets are applied
// to it. Otherwise the text is copied, but only after a match, so a failed search makes no copy
// for the result.
std::optional<RegexMatch> Regex::run(std::string_view text, size_t pos, unsigned kind_and_options,
                                     const std::shared_ptr<const std::string>& subject) const {
  MatchBuffer buffer(text);
  OffsetBuffer ov(impl_->capture_count + 1);
  if (!exec(buffer.view(), pos, kind_and_options, ov.data())) return std::nullopt;
  RegexMatch m;
  m.subject_ = subject ? subject : std::make_shared<const std::string>(text);
  m.names_ = impl_->names;
  m.ovector_.assign(ov.data(), ov.data() + ov.size());
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view text, size_t pos) const {
  return run(text, pos, Impl::SEARCH, nullptr);
}

// The match shares the caller's string instead of copying it. A null pointer is searched as an
// empty text.
std::optional<RegexMatch> Regex::search(const std::shared_ptr<const std::string>& subject,
                                        size_t pos) const {
  static const auto EMPTY = std::make_shared<const std::string>();
  const auto& owned = subject ? subject : EMPTY;
  return run(*owned, pos, Impl::SEARCH, owned);
}

bool Regex::test(std::string_view text, size_t pos) const {
  MatchBuffer buffer(text);
  return exec(buffer.view(), pos, Impl::SEARCH, nullptr);
}

std::optional<RegexMatch> Regex::match(std::string_view text, size_t pos) const {
  return run(text, pos, Impl::ANCHORED, nullptr);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view text, size_t pos) const {
  return run(text, pos, Impl::FULL, nullptr);
}

size_t Regex::for_each_match(std::string_view text,
                             const std::function<bool(const RegexMatchView&)>& fn) const {
  MatchBuffer buffer(text);
  size_t pairs = impl_->capture_count + 1;
  // The offsets are copied out of PCRE2's per-thread data, so `fn` may use regexes too.
  OffsetBuffer ov(pairs);
  RegexMatchView view;
  // The view shows the caller's text even when PCRE2 reads the padded copy; the two have equal
  // bytes and length, so the offsets fit both.
  view.subject_ = text;
  view.ovector_ = ov.data();
  view.pairs_ = pairs;
  view.names_ = &impl_->names;
  size_t pos = 0, n = 0;
  bool after_empty = false;
  // "<=" allows an empty match at the very end. "a*" on "ba" matches empty at 0, then "a" from 1
  // to 2, then empty at 2, and the next try finds nothing: three matches. The position may stay
  // the same after an empty match, and the flag is what prevents an endless repeat.
  while (pos <= text.size()) {
    // After an empty match the next one may not be empty at the same place (Python 3.7+).
    if (!exec(buffer.view(), pos, Impl::SEARCH | (after_empty ? 4u : 0u), ov.data())) break;
    ++n;
    size_t start = ov.data()[0], end = ov.data()[1];
    // The match on which `fn` returns false is already counted in the result.
    if (!fn(view)) break;
    after_empty = start == end;
    pos = end;
  }
  return n;
}

size_t Regex::count_matches(std::string_view text) const {
  return for_each_match(text, [](const RegexMatchView&) { return true; });
}

std::vector<RegexMatch> Regex::finditer(std::string_view text) const {
  std::vector<RegexMatch> out;
  // One copy of the text serves all the returned matches, which stay valid after the caller's text
  // is gone.
  auto subject = std::make_shared<const std::string>(text);
  for_each_match(text, [&](const RegexMatchView& v) {
    RegexMatch m;
    m.subject_ = subject;
    m.names_ = impl_->names;
    m.ovector_.assign(v.ovector_, v.ovector_ + 2 * v.pairs_);
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view text) const {
  std::vector<std::string> out;
  // With groups in the pattern the results are the texts of group 1, even if there are more
  // groups; without groups they are the whole matches. A group that took no part gives an empty
  // string.
  int g = group_count() > 0 ? 1 : 0;
  for_each_match(text, [&](const RegexMatchView& m) {
    out.emplace_back(m.group(g));
    return true;
  });
  return out;
}

std::string Regex::sub(std::string_view text,
                       const std::function<std::string(const RegexMatch&)>& fn,
                       size_t count) const {
  std::string out;
  size_t last = 0, n = 0;
  // One match record, refilled for each match, shares one copy of the subject.
  RegexMatch m;
  m.subject_ = std::make_shared<const std::string>(text);
  m.names_ = impl_->names;
  if (count == 0 || n < count) {
    for_each_match(text, [&](const RegexMatchView& v) {
      m.ovector_.assign(v.ovector_, v.ovector_ + 2 * v.pairs_);
      out.append(text.substr(last, m.start() - last));
      out.append(fn(m));
      last = m.end();
      // A count of 0 means no limit. With 2, the first match leaves n at 1 and goes on, and the
      // second makes it 2 and stops; the rest of the text is appended unchanged.
      return count == 0 || ++n < count;
    });
  }
  out.append(text.substr(last));
  return out;
}

// `last` is the end of the previous match, so each step adds the untouched text before the match
// and then the pieces. "\d" with "<\g<0>>" on "a1b2" gives "a<1>b<2>" and 2. A group that took no
// part adds nothing.
std::pair<std::string, size_t> Regex::subn(std::string_view text, std::string_view repl,
                                           size_t count) const {
  std::vector<TemplatePiece> pieces = parse_template(repl, group_count(), *impl_->names);
  std::string out;
  size_t last = 0, n = 0;
  for_each_match(text, [&](const RegexMatchView& m) {
    out.append(text.substr(last, m.start() - last));
    for (const auto& p : pieces) {
      if (p.group < 0)
        out += p.literal;
      else
        out += m.group(p.group);
    }
    last = m.end();
    ++n;
    return count == 0 || n < count;
  });
  out.append(text.substr(last));
  return {std::move(out), n};
}

std::string Regex::sub(std::string_view text, std::string_view repl, size_t count) const {
  return subn(text, repl, count).first;
}

// Each split adds the text before the match and then every group, so "(,)" on "a,b" gives "a", ","
// and "b". Empty matches split as well: "x*" on "ab" gives "", "a", "b" and "". A maxsplit of 0
// means no limit, and the remaining text is always the last entry.
std::vector<std::string> Regex::split(std::string_view text, size_t maxsplit) const {
  std::vector<std::string> out;
  size_t last = 0, n = 0;
  if (maxsplit == 0 || n < maxsplit) {
    for_each_match(text, [&](const RegexMatchView& m) {
      out.emplace_back(text.substr(last, m.start() - last));
      for (size_t g = 1; g <= m.group_count(); ++g) out.emplace_back(m.group(static_cast<int>(g)));
      last = m.end();
      ++n;
      return maxsplit == 0 || n < maxsplit;
    });
  }
  out.emplace_back(text.substr(last));
  return out;
}

std::string regex_escape(std::string_view s) {
  // Space, "#" and the line characters are included so that the escaped text also stays literal in
  // a verbose pattern. The set is plain ASCII, so the bytes of multi-byte characters pass through
  // unchanged.
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kestrane
