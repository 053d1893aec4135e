/*
 * Builds the text fragments that prompts are put together from. The two functions that join string
 * views add up the sizes first and reserve once, so the output does not regrow while they append.
 */
#include "backend/webanswer/prompt_lines.h"

#include <algorithm>

#include "backend/common/clock.h"

namespace kestrane {

std::string prompt_local_date() { return english_long_date(local_now()); }

std::string current_local_date_line() { return "Current local date: " + prompt_local_date(); }

long long remaining_searches(int searches_used, int max_searches) {
  // Widening before the subtraction keeps it clear of int overflow; 3 used of 2 gives -1 and so 0.
  return std::max(0LL, static_cast<long long>(max_searches) - searches_used);
}

std::string searches_line(int searches_used, long long remaining) {
  return "Searches used: " + std::to_string(searches_used) +
         ". Searches remaining: " + std::to_string(remaining) + ".";
}

std::string join_prompt_lines(const std::vector<std::string_view>& lines) {
  size_t size = lines.size();
  for (std::string_view line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The index, not an empty `out`, decides on the separator, so a leading empty line keeps its
    // line feed.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string citation_list(const std::vector<long long>& sources) {
  std::string out;
  for (long long source : sources) {
    // An empty `out` does mark the first item here, since an item has at least its brackets.
    if (!out.empty()) out += ", ";
    out += "[" + std::to_string(source) + "]";
  }
  return out;
}

std::string concat_texts(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace kestrane
