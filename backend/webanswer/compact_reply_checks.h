#pragma once

// Checks on the compact evidence judge's reply: the answer and clarification texts it may
// give, and whether a reply that broke the protocol still chose only SEARCH or SLOW.
// Every check first cleans the model text the same way and never fails.

#include <string>
#include <string_view>

#include "backend/common/regex.h"

namespace kestrane {

// A bracketed source number, the search-tool word or a DECISION field (case-insensitive):
// none may appear in an answer, a clarification question or a follow-up query.
const Regex& compact_forbidden_text_re();

// Invalid UTF-8 replaced, thinking blocks and control tokens removed, trimmed.
std::string cleaned_compact_text(std::string_view text);

// 4 to 360 characters on one line, ending in "." or "!", nothing forbidden.
bool valid_compact_direct_answer(std::string_view answer);
// 8 to 240 characters on one line with exactly one "?", at the end; nothing forbidden.
bool valid_compact_clarification_question(std::string_view question);

// The reply holds exactly one DECISION line and it chose SEARCH or SLOW.
bool compact_invalid_output_is_nonaffirmative(std::string_view text);

}  // namespace kestrane
