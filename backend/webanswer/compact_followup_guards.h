#pragma once

// Guards on a follow-up search query that the compact judge (or a later stage) proposes:
// its shape, one pair of wrapping double quotes, quoted expressions, and whether it keeps
// the user's target while saying more (or less) than the current query. Pure; never fail.

#include <string>
#include <string_view>
#include <utility>

namespace kestrane {

// 4 to 300 characters on one line, nothing forbidden, at least two meaningful tokens.
bool valid_compact_followup_query(std::string_view query);

// The cleaned query without one pair of straight or curly double quotes wrapping all of
// it, and whether they were taken off. A quoted blank, a lone quote or quotes inside are
// left as they are.
std::pair<std::string, bool> normalize_compact_followup_query(std::string_view query);

// The cleaned text holds a straight or curly double-quoted expression that is not blank.
bool text_has_explicit_balanced_quote_expression(std::string_view text);

// The follow-up is valid, keeps every target term of the request and is more than the
// current query reworded: it adds two specific terms or a new value phrase, or, adding
// no term, drops at least two words.
bool compact_followup_query_is_target_preserving(std::string_view user_text,
                                                 std::string_view current_query,
                                                 std::string_view followup_query);

}  // namespace kestrane
