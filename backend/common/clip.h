#pragma once

// The one way texts are bounded before they go into traces, reviews, logs and prompts.

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t TRACE_TEXT_LIMIT = 4000;

// A value longer than `limit` code points keeps its first `limit` code points, trailing
// white space removed, followed by " ... [truncated N chars]" (N = length - limit).
// Non-strings are first turned into their text form (falsy → ""). Never throws.
std::string clip_trace_text(const Json& value, size_t limit = TRACE_TEXT_LIMIT);
std::string clip_trace_text(std::string_view text, size_t limit = TRACE_TEXT_LIMIT);
// Exact overloads so plain strings do not compete between Json and string_view.
std::string clip_trace_text(const std::string& text, size_t limit = TRACE_TEXT_LIMIT);
std::string clip_trace_text(const char* text, size_t limit = TRACE_TEXT_LIMIT);

}  // namespace kestrane
