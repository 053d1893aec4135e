#pragma once

// Bare router decisions ("NO_SEARCH", "WEB_SEARCH [mode]", optionally with one full stop).

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// A router run that stops on a no-search decision stops at this many characters of text
// that holds no tool line it still waits for.
inline constexpr size_t TOOL_DECISION_BUFFER_CHARS = 900;

// Values that are not strings never match; their review mode is "uncertain".
bool is_no_search_decision(const Json& value);
bool is_no_search_decision(std::string_view text);
bool is_web_search_route_decision(const Json& value);
bool is_web_search_route_decision(std::string_view text);
std::string search_route_review_mode(const Json& value);
std::string search_route_review_mode(std::string_view text);

inline bool is_no_search_decision(const char* t) {
  return is_no_search_decision(std::string_view(t));
}
inline bool is_no_search_decision(const std::string& t) {
  return is_no_search_decision(std::string_view(t));
}
inline bool is_web_search_route_decision(const char* t) {
  return is_web_search_route_decision(std::string_view(t));
}
inline bool is_web_search_route_decision(const std::string& t) {
  return is_web_search_route_decision(std::string_view(t));
}
inline std::string search_route_review_mode(const char* t) {
  return search_route_review_mode(std::string_view(t));
}
inline std::string search_route_review_mode(const std::string& t) {
  return search_route_review_mode(std::string_view(t));
}

}  // namespace kestrane
