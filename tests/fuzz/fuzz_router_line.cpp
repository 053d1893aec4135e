// Router line, provider query, tool-call line, bare decisions and tool-prefix buffering
// over arbitrary model text: none may throw, crash or hang, and each keeps its contract.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/utf8.h"
#include "backend/webanswer/router_decisions.h"
#include "backend/webanswer/router_line.h"
#include "backend/webanswer/tool_call_line.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_mode(const std::string& mode) {
  return mode == "single_fact" || mode == "synthesis" || mode == "uncertain";
}

void run(uint8_t selector, std::string_view text) {
  using namespace kestrane;
  switch (selector % 4) {
    case 0: {
      const ServiceableWebRoute route = parse_serviceable_web_route(text);
      const int outcomes = (route.route == "NO_SEARCH") + (route.route == "SEARCH") +
                           (route.route.empty() && !route.error.empty());
      check(outcomes == 1);
      check((route.route == "SEARCH") == !route.query.empty());
      check(cp_length(route.query) <= SERVICEABLE_WEB_MAX_QUERY_CHARS);
      check(is_mode(normalized_search_review_mode(text)));
      break;
    }
    case 1: {
      const size_t half = text.size() / 2;
      const ProviderQuery chosen =
          serviceable_provider_query(text.substr(0, half), text.substr(half));
      check(chosen.text ==
            (chosen.source == "current_user_text" ? text.substr(0, half) : text.substr(half)));
      break;
    }
    case 2: {
      auto payload = extract_web_search_request_payload(text);
      if (payload) {
        check(!payload->query.empty());
        check(cp_length(payload->query) <= SERVICEABLE_WEB_MAX_QUERY_CHARS);
        check(is_mode(payload->review_mode));
        payload->to_json();
      }
      check(extract_web_search_request(text).has_value() == payload.has_value());
      break;
    }
    default: {
      is_no_search_decision(text);
      if (is_web_search_route_decision(text)) check(is_mode(search_route_review_mode(text)));
      check(search_route_review_mode(text) == "uncertain" || is_web_search_route_decision(text));
      // Piece by piece, as a streamed run holds it: what is shown holds no tool text, and is
      // what dropping it from the whole text leaves.
      const std::string_view head = text.substr(0, 2048);
      ToolLineHold hold(ToolLineHold::Mode::DROP_TOOL_TEXT);
      std::string shown;
      for (size_t i = 0; i < head.size(); i += 7) shown += hold.add(head.substr(i, 7));
      shown += hold.finish();
      check(!holds_tool_text(shown));
      check(shown == without_tool_text(head));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  run(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
