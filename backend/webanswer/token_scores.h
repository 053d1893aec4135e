#pragma once

// Scores each token of a request by its shape (0..5) and picks the meaningful ones: the
// strong tokens and the weaker words bound to them.

#include <string>
#include <string_view>
#include <vector>

#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

inline constexpr int STRONG_TOKEN_SCORE = 3;
inline constexpr int MEDIUM_TOKEN_SCORE = 2;

int query_token_score(const QueryToken& record);

std::vector<QueryToken> meaningful_query_token_records(std::string_view text);
TermSet meaningful_query_tokens(std::string_view text);
// meaningful_query_tokens without the generic fact words.
TermSet meaningful_target_tokens(std::string_view text);
// Normal forms of the meaningful tokens in text order, repeats kept.
std::vector<std::string> ordered_meaningful_tokens(std::string_view text);

}  // namespace kestrane
