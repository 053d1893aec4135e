#pragma once

// Small pieces every web-answer prompt builder shares: today's date as the prompts write
// it, the search budget line, and line joining.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// Today's local date from the current clock in fixed English, e.g. "Thursday, July 4, 2024".
std::string prompt_local_date();
// "Current local date: " and that date.
std::string current_local_date_line();

// The larger of 0 and max_searches - searches_used; never overflows.
long long remaining_searches(int searches_used, int max_searches);

// "Searches used: 1. Searches remaining: 1."
std::string searches_line(int searches_used, long long remaining);

// The lines joined by one line feed each; the last line ends without one. A line may
// itself hold line feeds (a user's text, a block of web results).
std::string join_prompt_lines(const std::vector<std::string_view>& lines);

// Each source number in square brackets, joined by ", ": "[2], [5]".
std::string citation_list(const std::vector<long long>& sources);

// The pieces of one line, joined with nothing in between.
std::string concat_texts(std::initializer_list<std::string_view> pieces);

}  // namespace kestrane
