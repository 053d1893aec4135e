#pragma once

// The fixed word lists and patterns that query target analysis reads a request with.
// They live in one place so the analysis steps agree on what a word is.

#include <set>
#include <string>
#include <string_view>

#include "backend/common/regex.h"

namespace kestrane {

// A set of normal-form terms (lower-case ASCII letters and digits), iterated in
// code-point order.
using TermSet = std::set<std::string>;

// Words that name the kind of fact asked for rather than its subject.
extern const TermSet GENERIC_TARGET_FACT_TERMS;
bool is_generic_target_fact_term(std::string_view term);

inline constexpr std::string_view INTENT_CURRENT_STATUS = "current_status";
inline constexpr std::string_view INTENT_DATE_OR_TIME_VALUE = "date_or_time_value";

// Characters trimmed from both ends of a token.
inline constexpr std::string_view TOKEN_EDGE_CHARS = "?:;,.";

// Tokens: runs of ASCII letters, digits and the value symbols $ % . : -
const Regex& query_token_re();
// Literal words: an ASCII letter, then letters, digits and apostrophes (' and U+2019),
// between Unicode word boundaries.
const Regex& literal_word_re();
// A request for a current state or value (case-insensitive).
const Regex& current_status_request_re();
// A request for a date, deadline or time (case-insensitive).
const Regex& date_value_request_re();
// Name candidates: an ASCII letter, then letters, digits, ' . and -
const Regex& entity_word_re();
// Where a message is cut into segments: runs of line breaks, and white space after
// sentence-ending punctuation.
const Regex& request_segment_split_re();
// Words of a request that may form a multi-word name (letters, digits, ' and -).
const Regex& initialism_word_re();

}  // namespace kestrane
