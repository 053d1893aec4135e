#pragma once

// Finds the first result-review object (a JSON object holding `answer_ready`) in a model
// reply that may wrap it in prose, code fences or hidden thinking, with one retry on a copy
// whose stray quotes before a closing brace, bracket or comma are removed.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// `"<white space>"<white space>[,}\]]` loses the stray quote and the white space before it;
// nullopt when nothing changes.
std::optional<std::string> repair_orphan_json_quotes(std::string_view text);

// Any value is accepted (its text form is read); nullopt when no review object is found.
std::optional<Json> extract_first_json_object(const Json& text);
std::optional<Json> extract_first_json_object(std::string_view text);
inline std::optional<Json> extract_first_json_object(const char* text) {
  return extract_first_json_object(std::string_view(text));
}
inline std::optional<Json> extract_first_json_object(const std::string& text) {
  return extract_first_json_object(std::string_view(text));
}

// The model text with hidden thinking and control tokens removed, then one leading
// "```json" fence and one trailing "```" fence removed; trimmed.
std::string strip_review_fences(std::string_view text);

}  // namespace kestrane
