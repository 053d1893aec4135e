#include "backend/webanswer/tool_call_line.h"

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/router_line.h"

namespace kestrane {

namespace {

constexpr std::string_view MARKER = "WEB_SEARCH:";
constexpr size_t MARKER_CHARS = 11;

// Upper-casing maps each code point on its own to at least one code point, so the first
// 11 code points decide whether the upper-cased line begins with the marker.
bool opens_with_marker(std::string_view trimmed_line) {
  return to_upper(cp_prefix(trimmed_line, MARKER_CHARS)).starts_with(MARKER);
}

bool names_review_mode(const Json& raw) {
  if (!raw.is_string()) return false;
  const std::string mode = replace_all(
      replace_all(to_lower(strip(raw.get_ref<const std::string&>())), "-", "_"), " ", "_");
  return mode == "uncertain" || mode == "single_fact" || mode == "synthesis";
}

std::optional<WebSearchRequestPayload> read_json_payload(std::string_view payload) {
  // Ordinary reader: NaN/Infinity accepted, a repeated key keeps its last value.
  const JsonParse parsed = json_loads(payload);
  if (!parsed.ok || !parsed.value.is_object()) return std::nullopt;
  const Json& object = parsed.value;
  auto query_it = object.find("query");
  if (query_it == object.end() || !query_it->is_string()) return std::nullopt;
  const std::string query = strip(query_it->get_ref<const std::string&>());
  if (query.empty()) return std::nullopt;
  auto mode_it = object.find("review_mode");
  static const Json ABSENT;
  const Json& raw_mode = mode_it == object.end() ? ABSENT : *mode_it;
  return WebSearchRequestPayload{cp_prefix(query, SERVICEABLE_WEB_MAX_QUERY_CHARS),
                                 normalized_search_review_mode(raw_mode),
                                 names_review_mode(raw_mode)};
}

constexpr std::string_view SEARCH_REQUEST_WORDS[] = {"WEB_SEARCH", "NO_SEARCH"};

bool line_holds_marker(std::string_view upper_line) {
  for (std::string_view word : SEARCH_REQUEST_WORDS) {
    const size_t at = upper_line.find(word);
    if (at != std::string_view::npos &&
        upper_line.find(':', at + word.size()) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

Json WebSearchRequestPayload::to_json() const {
  Json out = Json::object();
  out["query"] = query;
  out["review_mode"] = review_mode;
  out["review_mode_explicit"] = review_mode_explicit;
  return out;
}

std::optional<WebSearchRequestPayload> extract_web_search_request_payload(std::string_view text) {
  for (const std::string& raw_line : splitlines(text)) {
    const std::string line = strip(raw_line);
    if (!opens_with_marker(line)) continue;
    // The first request line decides, usable or not.
    const size_t colon = line.find(':');
    const std::string payload = strip(std::string_view(line).substr(colon + 1));
    if (payload.empty()) return std::nullopt;
    if (payload.front() == '{') return read_json_payload(payload);
    return WebSearchRequestPayload{cp_prefix(payload, SERVICEABLE_WEB_MAX_QUERY_CHARS), "uncertain",
                                   false};
  }
  return std::nullopt;
}

std::optional<std::string> extract_web_search_request(std::string_view text) {
  auto payload = extract_web_search_request_payload(text);
  if (!payload) return std::nullopt;
  return std::move(payload->query);
}

bool holds_search_request_marker(std::string_view text) {
  for (const std::string& line : splitlines(text)) {
    if (line_holds_marker(to_upper(line))) return true;
  }
  return false;
}

}  // namespace kestrane
