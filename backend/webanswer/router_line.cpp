/*
 * Turns a router's one-line reply into a route with a query or an error, and picks the text that
 * goes to the search provider. Parsing narrows step by step: line shape, marker, strict JSON,
 * single key, then the query itself, and the first failed step returns its own error. White space
 * around the reply is forgiven, but a padded or overlong query is refused, not trimmed or cut.
 */
#include "backend/webanswer/router_line.h"

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"

namespace kestrane {

namespace {

constexpr std::string_view WEB_SEARCH_MARKER = "WEB_SEARCH:";

ServiceableWebRoute route_error(std::string error) { return {"", "", std::move(error)}; }

}  // namespace

std::string normalized_search_review_mode(std::string_view value) {
  // "Single-Fact" and "single fact" both become "single_fact"; two blanks between the words leave
  // two underscores and end as "uncertain".
  std::string mode = replace_all(replace_all(to_lower(strip(value)), "-", "_"), " ", "_");
  if (mode == "single_fact" || mode == "synthesis") return mode;
  return "uncertain";
}

std::string normalized_search_review_mode(const Json& value) {
  if (!value.is_string()) return "uncertain";
  return normalized_search_review_mode(std::string_view(value.get_ref<const std::string&>()));
}

bool has_control_or_format_char(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    bool valid = true;
    pos += decode_utf8_at(text, pos, cp, &valid);
    if (!valid || is_control_or_format(cp)) return true;
  }
  return false;
}

ServiceableWebRoute parse_serviceable_web_route(const Json& value) {
  if (!value.is_string()) return route_error("router output was not text");
  return parse_serviceable_web_route(std::string_view(value.get_ref<const std::string&>()));
}

ServiceableWebRoute parse_serviceable_web_route(std::string_view text) {
  const std::string line = strip(text);
  if (splitlines(line).size() != 1) return route_error("router output was not one line");
  // The comparison is exact, so "NO_SEARCH." or "no_search" falls through to the marker test and
  // gives an error.
  if (line == "NO_SEARCH") return {"NO_SEARCH", "", ""};
  if (!line.starts_with(WEB_SEARCH_MARKER)) {
    return route_error("router output was not a WEB_SEARCH call");
  }
  const std::string payload = strip(std::string_view(line).substr(WEB_SEARCH_MARKER.size()));
  JsonReadOptions strict;
  strict.allow_nan = false;
  // A repeated "query" key could otherwise collapse into one and pass the size test below.
  strict.reject_duplicate_keys = true;
  strict.strict = true;
  const JsonParse parsed = json_loads(payload, strict);
  if (!parsed.ok) return route_error("invalid WEB_SEARCH JSON: " + parsed.error);
  const Json& object = parsed.value;
  // The size test also refuses extra keys, so a line that carries "review_mode" beside the query
  // is an error here.
  if (!object.is_object() || object.size() != 1 || !object.contains("query")) {
    return route_error("WEB_SEARCH JSON must contain only query");
  }
  const Json& query_value = get(object, "query");
  if (!query_value.is_string()) return route_error("WEB_SEARCH query was not a string");
  const std::string& query = query_value.get_ref<const std::string&>();
  if (query.empty() || cp_length(query) > SERVICEABLE_WEB_MAX_QUERY_CHARS ||
      strip(query) != query) {
    return route_error("WEB_SEARCH query was empty, padded, or too long");
  }
  // An escaped \n inside the JSON passes the one-line test above and becomes a real line break
  // only when decoded, so the decoded query needs its own check.
  if (has_control_or_format_char(query)) {
    return route_error("WEB_SEARCH query contained a control character");
  }
  return {"SEARCH", query, ""};
}

ProviderQuery serviceable_provider_query(std::string_view user_text,
                                         std::string_view router_query) {
  // The user's text is used only if it meets all these conditions; otherwise the router's query is
  // returned, with no check of its own here.
  const bool clean_user_text = !user_text.empty() && strip(user_text) == user_text &&
                               cp_length(user_text) <= SERVICEABLE_WEB_MAX_QUERY_CHARS &&
                               splitlines(user_text).size() == 1 &&
                               !has_control_or_format_char(user_text);
  if (clean_user_text) return {std::string(user_text), "current_user_text"};
  return {std::string(router_query), "router_query"};
}

}  // namespace kestrane
