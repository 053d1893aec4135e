#pragma once

// The one sentence of a web answer that states the requested fact and carries its source
// citation.

#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

inline constexpr size_t ANCHOR_ANSWER_LIMIT = 800;

// One line: table cells joined with ": " and a full stop, else a final full stop added
// when no ".", "!" or "?" ends it; clipped to 800 characters.
std::string target_anchor_direct_answer(std::string_view text);

// The answer with " [n]" of the first source before its final mark ("Paris [2]."); an
// answer already ending in a one-number citation stays. With `replace_existing` a final
// citation group the answer carries is replaced.
std::string cited_answer_anchor(std::string_view direct_answer,
                                const std::vector<long long>& sources,
                                bool replace_existing = false);

}  // namespace kestrane
