/*
 * Holds the words and patterns with which request analysis splits and classifies text. Each
 * pattern is compiled on the first call of its function and then shared, so static initialisers
 * elsewhere can use it without relying on the order between files.
 */
#include "backend/webanswer/target_vocabulary.h"

#include <algorithm>
#include <array>

namespace kestrane {

const TermSet GENERIC_TARGET_FACT_TERMS = {
    "current", "date", "deadline", "due",    "info",  "information",
    "latest",  "now",  "right",    "status", "today",
};

// Repeats the eleven words of GENERIC_TARGET_FACT_TERMS, so edit both lists together. The
// comparison is exact: "Date" does not match.
bool is_generic_target_fact_term(std::string_view term) {
  // A plain array so the test works without touching the set's dynamic initialisation.
  static constexpr std::array<std::string_view, 11> WORDS = {
      "current", "date", "deadline", "due",    "info",  "information",
      "latest",  "now",  "right",    "status", "today",
  };
  return std::find(WORDS.begin(), WORDS.end(), term) != WORDS.end();
}

const Regex& query_token_re() {
  static const Regex RE(R"([A-Za-z0-9$%.:-]+)");
  return RE;
}

const Regex& literal_word_re() {
  static const Regex RE("\\b[A-Za-z][A-Za-z0-9'\u2019]*\\b");
  return RE;
}

const Regex& current_status_request_re() {
  static const Regex RE(
      R"(\b(?:right\s+now|current(?:ly)?|today|as\s+of\s+(?:now|today)|at\s+the\s+moment|presently)\b)",
      RX_IGNORECASE);
  return RE;
}

const Regex& date_value_request_re() {
  static const Regex RE(
      R"(\b(?:deadline|due(?:\s+date)?|date|when|what\s+(?:time|day)|by\s+when)\b)", RX_IGNORECASE);
  return RE;
}

const Regex& entity_word_re() {
  static const Regex RE(R"([A-Za-z][A-Za-z0-9'.-]*)");
  return RE;
}

// The lookbehind leaves the punctuation on the earlier segment: "Hi. When is it due?" gives "Hi."
// and "When is it due?", while "3.5" stays whole.
const Regex& request_segment_split_re() {
  static const Regex RE("(?:\\r?\\n)+|(?<=[.!?\u2026])\\s+");
  return RE;
}

const Regex& initialism_word_re() {
  static const Regex RE(R"(\b[A-Za-z][A-Za-z0-9'-]*\b)");
  return RE;
}

}  // namespace kestrane
