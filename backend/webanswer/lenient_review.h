#pragma once

// Lenient reading of a broken result review: flags, labels and the source list by one
// regular expression each, and string fields that end at the next known review key (or a
// closing brace) instead of at their closing quote.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// The 22-key object, or null when the text holds no literal true/false `answer_ready`.
Json extract_lenient_result_review_object(const Json& text);
Json extract_lenient_result_review_object(std::string_view text);
inline Json extract_lenient_result_review_object(const char* text) {
  return extract_lenient_result_review_object(std::string_view(text));
}
inline Json extract_lenient_result_review_object(const std::string& text) {
  return extract_lenient_result_review_object(std::string_view(text));
}

// The value of the string key `field`, partly unescaped; "" when not found.
std::string lenient_review_string_field(std::string_view text, std::string_view field);

}  // namespace kestrane
