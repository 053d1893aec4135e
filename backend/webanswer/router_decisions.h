#pragma once

// Bare router decisions ("NO_SEARCH", "WEB_SEARCH [mode]", optionally with one full stop)
// and the decision whether a streamed reply must still be held back because it may turn
// into a tool-call line.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// Most characters of streamed text held back while watching for a tool-call line.
inline constexpr size_t TOOL_DECISION_BUFFER_CHARS = 900;
// A reply that opens with the marker is held while its line is at most this long.
inline constexpr size_t TOOL_LINE_BUFFER_CHARS = 800;
// A reply that may still become the marker (or opens with a backtick) is held this long.
inline constexpr size_t TOOL_MARKER_PREFIX_CHARS = 16;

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

bool could_be_web_search_request_prefix(std::string_view text);
// True: keep holding the streamed text back; false: release it.
bool should_keep_buffering_tool_prefix(std::string_view text);

}  // namespace kestrane
