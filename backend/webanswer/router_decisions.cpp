#include "backend/webanswer/router_decisions.h"

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/router_line.h"

namespace kestrane {

namespace {

// The decisions are "\s*NO_SEARCH\s*\.?\s*" and
// "\s*WEB_SEARCH(?:\s+(SINGLE_FACT|SYNTHESIS|UNCERTAIN))?\s*\.?\s*" over the whole text.
// They are matched on the trimmed text instead, where the surrounding white space is gone:
// the same answers without the quadratic backtracking over a long white-space run.
const Regex& no_search_re() {
  static const Regex re(R"(NO_SEARCH(?:\s*\.)?)", RX_IGNORECASE);
  return re;
}

const Regex& web_search_re() {
  static const Regex re(R"(WEB_SEARCH(?:\s+(SINGLE_FACT|SYNTHESIS|UNCERTAIN))?(?:\s*\.)?)",
                        RX_IGNORECASE);
  return re;
}

}  // namespace

bool is_no_search_decision(std::string_view text) {
  return no_search_re().fullmatch(strip(text)).has_value();
}

bool is_no_search_decision(const Json& value) {
  return value.is_string() &&
         is_no_search_decision(std::string_view(value.get_ref<const std::string&>()));
}

bool is_web_search_route_decision(std::string_view text) {
  return web_search_re().fullmatch(strip(text)).has_value();
}

bool is_web_search_route_decision(const Json& value) {
  return value.is_string() &&
         is_web_search_route_decision(std::string_view(value.get_ref<const std::string&>()));
}

std::string search_route_review_mode(std::string_view text) {
  auto match = web_search_re().fullmatch(strip(text));
  if (!match || !match->matched(1)) return "uncertain";
  return normalized_search_review_mode(match->group(1));
}

std::string search_route_review_mode(const Json& value) {
  if (!value.is_string()) return "uncertain";
  return search_route_review_mode(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace kestrane
