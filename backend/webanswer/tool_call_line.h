#pragma once

// The lenient tool-call line: a line that opens (after white space) with "WEB_SEARCH:" in
// any case, followed by a JSON object with `query` (and optionally `review_mode`) or by the
// query as plain text. Only the first such line of a text is read.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

struct WebSearchRequestPayload {
  std::string query;                  // 1..300 characters, trimmed before the cut
  std::string review_mode;            // "single_fact", "synthesis" or "uncertain"
  bool review_mode_explicit = false;  // the request named one of the three modes

  // {"query", "review_mode", "review_mode_explicit"} in that order.
  Json to_json() const;
  bool operator==(const WebSearchRequestPayload&) const = default;
};

std::optional<WebSearchRequestPayload> extract_web_search_request_payload(std::string_view text);
std::optional<std::string> extract_web_search_request(std::string_view text);

// Whether some line of `text` still carries a search-request marker, read or not: in the
// line's upper-case form "WEB_SEARCH" or "NO_SEARCH" occurs (also inside a longer token, as
// a stuttered "WEBWEB_SEARCH" or "WEB_SEARCH_SEARCH") and a ':' follows it later on that same
// line. Prose that mentions a web search without the underscore, or names the word with no
// colon after it, does not count. Text the tool-line buffer held to the end of a run is no
// answer when this holds.
bool holds_search_request_marker(std::string_view text);

}  // namespace kestrane
