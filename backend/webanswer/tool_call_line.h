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

}  // namespace kestrane
