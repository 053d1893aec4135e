#pragma once

// Cuts a text into tokens with normal forms, so that request, query, title and evidence
// words compare equal when their normal forms do.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

struct QueryToken {
  std::string raw;         // the token's characters, case kept, outer "." and ":" removed
  std::string normalized;  // a-z and 0-9 only, after the suffix rule; never empty
  size_t index = 0;        // ordinal of the match in the text (gaps where a match gave no token)

  bool operator==(const QueryToken&) const = default;
};

// Removes at most one suffix ("ance"/"ence", "ing", "ed", "s") when the token is long
// enough; case-sensitive, so callers pass lower-case text.
std::string normalize_query_token(std::string_view token);

std::vector<QueryToken> query_token_records(std::string_view text);

// Normal forms of the text's literal words; apostrophes are kept and a possessive also
// adds its bare word.
TermSet normalized_literal_word_terms(std::string_view text);

// 2 to 8 ASCII letters and digits, at least one letter, no lower-case letter.
bool token_is_acronym(std::string_view raw);
// Acronyms, words with inner capitals, and capitalised words that do not open the text.
bool token_is_entity_shaped(std::string_view raw, size_t index);

// `s` with every character other than ASCII letters and digits removed.
std::string ascii_alnum_only(std::string_view s);
// `s` with ASCII letters lowered and every character other than a-z and 0-9 removed.
std::string lower_ascii_alnum_only(std::string_view s);
// A token match without its leading and trailing TOKEN_EDGE_CHARS. Matches are ASCII, so
// a byte-wise trim is exact.
std::string_view trim_token_edges(std::string_view match);
// normalize_query_token(lower_ascii_alnum_only(s)): the normal form of a token match.
std::string token_normal_form(std::string_view s);

}  // namespace kestrane
