#pragma once

// The one-token answer-shape classifier: its prompt over the user's message and the strict
// reader of its reply.

#include <string>
#include <string_view>

namespace kestrane {

std::string build_review_mode_prompt(std::string_view user_text);

// "single_fact" or "synthesis" when the whole reply (a "text" fence allowed around it) is
// that token in any letter case; "uncertain" for anything else.
std::string parse_review_mode(std::string_view text);

}  // namespace kestrane
