#pragma once

// Grounding texts cut down to the blocks of chosen sources, and one source's block
// rebuilt from the trace when the text at hand lacks it.

#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// Source numbers of the item heads ("[n] title" lines), in order of first appearance.
std::vector<long long> source_numbers_in_context(std::string_view context);
// The lines of the listed sources' blocks, in text order, clipped to TRACE_EXCERPT_LIMIT.
std::string cited_source_context(std::string_view context, const std::vector<long long>& sources);
// "[n] title", "URL: ...", and "Snippet: " / "Page excerpt: " lines when not blank.
std::string cited_trace_source_context(const Json& trace, long long source_number);

}  // namespace kestrane
