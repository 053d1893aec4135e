#pragma once

// The strict router reply of the default web-answer controller ("NO_SEARCH" or exactly one
// "WEB_SEARCH: {"query": ...}" line), the query actually sent to the search provider, and
// the review-mode labels shared by every reader of search requests.

#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {

// "single_fact", "synthesis" or "uncertain"; anything that is not a string is "uncertain".
std::string normalized_search_review_mode(const Json& value);
std::string normalized_search_review_mode(std::string_view value);
inline std::string normalized_search_review_mode(const char* value) {
  return normalized_search_review_mode(std::string_view(value));
}
inline std::string normalized_search_review_mode(const std::string& value) {
  return normalized_search_review_mode(std::string_view(value));
}

// Exactly one of: route "NO_SEARCH"; route "SEARCH" with a query; empty route with an error.
struct ServiceableWebRoute {
  std::string route;
  std::string query;
  std::string error;
};

ServiceableWebRoute parse_serviceable_web_route(const Json& value);
ServiceableWebRoute parse_serviceable_web_route(std::string_view text);
inline ServiceableWebRoute parse_serviceable_web_route(const char* text) {
  return parse_serviceable_web_route(std::string_view(text));
}
inline ServiceableWebRoute parse_serviceable_web_route(const std::string& text) {
  return parse_serviceable_web_route(std::string_view(text));
}

// The text sent to the provider and where it came from: "current_user_text" or
// "router_query". Always one of the two inputs, unchanged.
struct ProviderQuery {
  std::string text;
  std::string source;
};

ProviderQuery serviceable_provider_query(std::string_view user_text, std::string_view router_query);

// True when any code point is a control or format character (category C* or Zl/Zp).
// Bytes that are not valid UTF-8 (lone surrogates included) count as such.
bool has_control_or_format_char(std::string_view text);

}  // namespace kestrane
