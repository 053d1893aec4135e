#pragma once
// The rules that decide whether a request may be served: loopback Host/Origin headers,
// the token header and the session cookie. Pure functions over header texts.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// name -> value of a request Cookie header; a later item of the same name wins, a quoted
// value loses its quotes and backslash escapes. nullopt when the header is not a cookie
// list (which then never authorises).
std::optional<std::map<std::string, std::string>> parse_cookie_header(std::string_view header);

struct LoopbackPolicy {
  // Desktop mode: Host must be exactly "127.0.0.1:<port>".
  bool desktop_mode = false;
  // Authorisation off on a loopback bind: Host may be 127.0.0.1, localhost, [::1] or
  // `announced_host` (letter case aside) with the port, so pages on other sites cannot reach
  // the API by DNS rebinding. Port 80 may also be left out, as browsers do.
  bool loopback_bind = false;
  long long port = 0;
  // The host of the address the start-up announces ("127.0.0.2", "[::1]"); empty for none.
  std::string announced_host;
};

// True when the Host and Origin headers (empty when absent) are acceptable under `policy`;
// always true when neither rule applies (authorisation off on a non-loopback bind).
bool loopback_headers_valid(const LoopbackPolicy& policy, std::string_view host,
                            std::string_view origin);

// True when `origin` (an Origin header) names the origin a request's `host` (its Host
// header) gives the server: scheme http, the same host (letter case aside) and the same port
// (80 when absent). "null", a path or anything unparsable never does.
bool origin_names_host(std::string_view origin, std::string_view host);

// "kestrane_session=<token>; Path=/; HttpOnly; SameSite=Strict"
std::string desktop_session_cookie(std::string_view token);

}  // namespace kestrane
