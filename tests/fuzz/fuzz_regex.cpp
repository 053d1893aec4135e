// libFuzzer target for the regex wrapper: fixed Python-style patterns run over arbitrary
// bytes, plus fuzzed patterns (compile errors allowed) over a short subject. Nothing may
// crash, throw out of a matching call, or break the search/split/sub invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/common/regex.h"
#include "backend/common/utf8.h"

using kestrane::Regex;
using kestrane::RegexMatch;

namespace {

const Regex& fixed(size_t i) {
  static const Regex PATTERNS[] = {
      Regex("\\s+"),
      Regex("[\\s,;]+"),
      Regex("(?P<word>\\w+)(?P<bang>!)?"),
      Regex("\\b(?:jan|feb|mar|sept?|dec)[a-z]*\\.?\\s+\\d{1,2}\\b|\\$\\s?\\d+(?:\\.\\d+)?|"
            "\\b\\d+(?:\\.\\d+)?\\s?%",
            kestrane::RX_IGNORECASE),
      Regex("x*"),
      Regex("^\\S.*$", kestrane::RX_MULTILINE),
      Regex("(?<!\\w)(['\"])(.*?)\\1", kestrane::RX_DOTALL),
      Regex("\\b"),
      Regex("(a+)+$"),
      Regex("(?x) \\d+ (?: [.,] \\d+ )*  # number\n \\s* (?P<unit>[^\\W\\d]+)?"),
  };
  return PATTERNS[i % (sizeof PATTERNS / sizeof PATTERNS[0])];
}

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(const Regex& re, std::string_view text) {
  size_t last_end = 0;
  std::string rebuilt;
  auto matches = re.finditer(text);
  for (const RegexMatch& m : matches) {
    check(m.start() <= m.end() && m.end() <= text.size() && m.start() >= last_end);
    check(m.start_cp() <= m.end_cp());
    for (size_t g = 0; g <= m.group_count(); ++g) {
      int gi = static_cast<int>(g);
      if (m.matched(gi)) check(m.group(gi) == text.substr(m.start(gi), m.end(gi) - m.start(gi)));
    }
    rebuilt.append(text.substr(last_end, m.start() - last_end));
    rebuilt.append(m.group());
    last_end = m.end();
  }
  rebuilt.append(text.substr(last_end));
  check(rebuilt == text);
  // Replacing every match with itself changes nothing.
  check(re.sub(text, "\\g<0>") == text);
  check(re.sub(text, [](const RegexMatch& m) { return m.group(); }) == text);
  auto parts = re.split(text);
  check(parts.size() == matches.size() * (re.group_count() + 1) + 1);
  if (auto m = re.search(text)) check(!matches.empty() && m->start() == matches[0].start());
  check(re.test(text) == !matches.empty());
  // The views visit exactly the owned matches, in order.
  size_t i = 0;
  size_t visited = re.for_each_match(text, [&](const kestrane::RegexMatchView& v) {
    check(i < matches.size() && v.start() == matches[i].start() && v.end() == matches[i].end());
    for (size_t g = 0; g <= v.group_count(); ++g) {
      int gi = static_cast<int>(g);
      check(v.matched(gi) == matches[i].matched(gi) && v.group(gi) == matches[i].group(gi));
    }
    ++i;
    return true;
  });
  check(visited == matches.size() && re.count_matches(text) == matches.size());
  re.match(text);
  re.fullmatch(text);
  re.findall(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned selector = data[0];
  input.remove_prefix(1);

  if (selector < 200) {
    // Raw bytes and the sanitised text, as callers will pass both.
    exercise(fixed(selector), input);
    exercise(fixed(selector), kestrane::sanitize_utf8(input));
    return 0;
  }
  // Fuzzed pattern: the part before the first NUL, tried on a short subject after it.
  size_t cut = input.find('\0');
  std::string_view pattern = input.substr(0, std::min<size_t>(cut, 64));
  std::string_view subject =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1, 64);
  unsigned flags = selector & 15;
  try {
    Regex re(pattern, flags);
    exercise(re, subject);
  } catch (const std::invalid_argument&) {
    // A bad pattern or a template that names missing groups is the expected refusal.
  }
  kestrane::regex_escape(pattern);
  return 0;
}
