#pragma once

// Regular expressions with Python `re` semantics on top of PCRE2 (UTF + UCP, JIT).
// Patterns use Python syntax: \s / \S mean Python's 29 white-space code points, \d is
// any Unicode decimal digit, \Z is the very end, `$` matches only at the very end unless
// MULTILINE, (?P<name>...) / (?P=name) and inline flags work. Positions are bytes;
// start_cp / end_cp give code points. Compile once: `static const Regex RE(...)`.
// Hitting the match or depth limit counts as "no match". Every pattern runs JIT-compiled:
// several are quadratic in PCRE2's interpreter and linear only under the JIT, so a JIT
// compile that fails (no executable memory, a JIT-less PCRE2) throws RegexJitError instead
// of quietly running a thousand times slower. Matching throws nothing else.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

class RegexJitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum RegexFlag : unsigned {
  RX_NONE = 0,
  RX_IGNORECASE = 1,
  RX_MULTILINE = 2,
  RX_DOTALL = 4,
  RX_VERBOSE = 8,
};

struct RegexNames;

class RegexMatch {
 public:
  static constexpr size_t NPOS = static_cast<size_t>(-1);

  // "" when the group did not take part in the match (or does not exist).
  std::string group(int n = 0) const;
  std::string group(std::string_view name) const;
  bool matched(int n) const;
  bool matched(std::string_view name) const;
  // Byte offsets into the subject; NPOS when the group did not match.
  size_t start(int n = 0) const;
  size_t end(int n = 0) const;
  size_t start(std::string_view name) const { return start(group_index(name)); }
  size_t end(std::string_view name) const { return end(group_index(name)); }
  // Code-point offsets; NPOS when the group did not match.
  size_t start_cp(int n = 0) const;
  size_t end_cp(int n = 0) const;
  // Number of capture groups in the pattern (not counting group 0).
  size_t group_count() const;
  // Group number for a name, -1 when unknown.
  int group_index(std::string_view name) const;
  // Python's m.groups(): one entry per group, nullopt when unmatched.
  std::vector<std::optional<std::string>> groups() const;
  const std::string& subject() const { return *subject_; }

 private:
  friend class Regex;
  friend class RegexMatchView;
  std::shared_ptr<const std::string> subject_;
  std::vector<size_t> ovector_;  // 2 * (group_count + 1) byte offsets
  std::shared_ptr<const RegexNames> names_;
};

// A match that refers to the caller's text instead of owning a copy: only valid while
// that text lives and, for for_each_match, during the call that received it.
class RegexMatchView {
 public:
  static constexpr size_t NPOS = RegexMatch::NPOS;

  // Empty when the group did not take part in the match (or does not exist).
  std::string_view group(int n = 0) const;
  std::string_view group(std::string_view name) const { return group(group_index(name)); }
  bool matched(int n) const;
  bool matched(std::string_view name) const { return matched(group_index(name)); }
  size_t start(int n = 0) const { return matched(n) ? ovector_[2 * n] : NPOS; }
  size_t end(int n = 0) const { return matched(n) ? ovector_[2 * n + 1] : NPOS; }
  size_t start(std::string_view name) const { return start(group_index(name)); }
  size_t end(std::string_view name) const { return end(group_index(name)); }
  size_t start_cp(int n = 0) const;
  size_t end_cp(int n = 0) const;
  size_t group_count() const { return pairs_ == 0 ? 0 : pairs_ - 1; }
  int group_index(std::string_view name) const;
  std::string_view subject() const { return subject_; }
  // An owning copy (copies the subject).
  RegexMatch to_match() const;

 private:
  friend class Regex;
  std::string_view subject_;
  const size_t* ovector_ = nullptr;  // 2 * pairs_ byte offsets, NPOS when unset
  size_t pairs_ = 0;
  const std::shared_ptr<const RegexNames>* names_ = nullptr;
};

class Regex {
 public:
  // Throws std::invalid_argument on a bad pattern (a programming error), RegexJitError
  // when it cannot be JIT-compiled. The anchored forms that match() and fullmatch() use
  // are compiled on their first use, which throws RegexJitError in the same case.
  explicit Regex(std::string_view python_pattern, unsigned flags = RX_NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte `pos`.
  std::optional<RegexMatch> search(std::string_view text, size_t pos = 0) const;
  // Match anchored at `pos` (re.match) / spanning pos..end (re.fullmatch).
  std::optional<RegexMatch> match(std::string_view text, size_t pos = 0) const;
  std::optional<RegexMatch> fullmatch(std::string_view text, size_t pos = 0) const;
  // search() that also shares an already owned subject instead of copying it per call,
  // for loops that search one long text from successive positions. Null reads as "".
  std::optional<RegexMatch> search(const std::shared_ptr<const std::string>& subject,
                                   size_t pos = 0) const;
  // Whether search(text, pos) would find a match; copies nothing.
  bool test(std::string_view text, size_t pos = 0) const;
  bool contains_match(std::string_view text) const { return test(text); }

  // The matches finditer would give, in order, as views into `text` (nothing copied).
  // `fn` returns false to stop early. Returns the number of matches visited.
  size_t for_each_match(std::string_view text,
                        const std::function<bool(const RegexMatchView&)>& fn) const;
  // finditer(text).size() without building the matches.
  size_t count_matches(std::string_view text) const;

  // Non-overlapping matches; empty matches advance like Python 3.7+.
  std::vector<RegexMatch> finditer(std::string_view text) const;
  // re.findall with one group or none: group 1 if the pattern has groups, else group 0.
  // With several groups it still returns group 1 (use finditer for the others).
  std::vector<std::string> findall(std::string_view text) const;

  // re.sub with a Python template (\1, \g<1>, \g<name>, \g<0>, \n, \t, \\ ...);
  // count = 0 replaces all. An invalid template throws std::invalid_argument.
  std::string sub(std::string_view text, std::string_view repl, size_t count = 0) const;
  std::string sub(std::string_view text, const std::function<std::string(const RegexMatch&)>& fn,
                  size_t count = 0) const;
  // re.subn: the new text and the number of replacements.
  std::pair<std::string, size_t> subn(std::string_view text, std::string_view repl,
                                      size_t count = 0) const;

  // re.split: captured groups are included (unmatched ones as ""); maxsplit = 0 means all.
  std::vector<std::string> split(std::string_view text, size_t maxsplit = 0) const;

  size_t group_count() const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<RegexMatch> run(std::string_view text, size_t pos, unsigned extra_options,
                                const std::shared_ptr<const std::string>& subject) const;
  // One match attempt over `buffer` (padded by the caller when needed); on a match the
  // offsets go to `ov` (2 per group, NPOS when unset) unless it is null.
  bool exec(std::string_view buffer, size_t pos, unsigned kind_and_options, size_t* ov) const;
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// re.escape (Python 3.7+): a backslash before each of ()[]{}?*+-|^$\.&~#, space, \t\n\r\v\f.
std::string regex_escape(std::string_view s);

}  // namespace kestrane
