/*
 * Cleans model text, then tests it by length, line count, closing punctuation and a pattern of
 * forbidden pieces. Each check cleans its own input, so callers can pass the raw reply. Results
 * are plain yes or no; the cleaned text itself is not handed back by the checks.
 */
#include "backend/webanswer/compact_reply_checks.h"

#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {
namespace {

constexpr size_t MIN_ANSWER_CHARS = 4;
constexpr size_t MAX_ANSWER_CHARS = 360;
constexpr size_t MIN_QUESTION_CHARS = 8;
constexpr size_t MAX_QUESTION_CHARS = 240;

bool length_between(std::string_view text, size_t low, size_t high) {
  // Counts code points, not bytes, with both ends included.
  const size_t length = cp_length(text);
  return length >= low && length <= high;
}

}  // namespace

const Regex& compact_forbidden_text_re() {
  static const Regex RE(R"(\[\s*\d+\s*\]|WEB_SEARCH|DECISION\s*:)", RX_IGNORECASE);
  return RE;
}

std::string cleaned_compact_text(std::string_view text) {
  // clean_for_history trims; only the line breaks inside survive.
  return clean_for_history(sanitize_utf8(text));
}

bool valid_compact_direct_answer(std::string_view answer) {
  const std::string text = cleaned_compact_text(answer);
  return length_between(text, MIN_ANSWER_CHARS, MAX_ANSWER_CHARS) &&
         text.find('\n') == std::string::npos && !compact_forbidden_text_re().test(text) &&
         (text.ends_with('.') || text.ends_with('!'));
}

bool valid_compact_clarification_question(std::string_view question) {
  const std::string text = cleaned_compact_text(question);
  return length_between(text, MIN_QUESTION_CHARS, MAX_QUESTION_CHARS) &&
         text.find('\n') == std::string::npos && text.find('?') == text.size() - 1 &&
         !compact_forbidden_text_re().test(text);
}

bool compact_invalid_output_is_nonaffirmative(std::string_view text) {
  static const Regex DECISION_LINE(R"(^\s*DECISION\s*:\s*(ANSWER|SEARCH|CLARIFY|SLOW)\s*$)",
                                   RX_IGNORECASE | RX_MULTILINE);
  const std::string cleaned = cleaned_compact_text(text);
  size_t matches = 0;
  std::string decision;
  DECISION_LINE.for_each_match(cleaned, [&](const RegexMatchView& m) {
    if (++matches == 1) decision = to_lower(m.group(1));
    // Stops at the second match, since two DECISION lines already rule the reply out.
    return matches < 2;
  });
  return matches == 1 && (decision == "search" || decision == "slow");
}

}  // namespace kestrane
