/*
 * Judges a request by its header texts alone: whether Host and Origin fit the loopback rules,
 * whether an Origin names the same server as Host, and which cookies a Cookie header carries. The
 * functions share no state and need no order of calls. The trimming and authority helpers return
 * views into the caller's text, so their results are valid only as long as that text is. Malformed
 * input is answered with false or nullopt rather than with an exception.
 */
#include "backend/server/desktop_auth.h"

#include <algorithm>
#include <array>

#include "backend/common/ascii.h"
#include "backend/common/unicode.h"
#include "backend/server/server_settings.h"

namespace kestrane {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 6265 token characters for a cookie name.
bool is_name_char(unsigned char c) {
  // Leaves out control bytes, space, DEL and every non-ASCII byte. The parameter is unsigned so
  // that bytes from 0x80 up compare as large values and not as negative ones.
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={}";
  return SEPARATORS.find(static_cast<char>(c)) == std::string_view::npos;
}

// A value without enclosing quotes is returned as it is, but only if it holds no quote at all: a"b
// and a lone quote both give nullopt. Inside quotes a backslash keeps the next character, so
// "a\"b" becomes a"b.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    if (value.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(value);
  }
  std::string out;
  std::string_view inner = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\') {
      // A backslash at the very end has nothing to escape; without this test the read below would
      // run past the view.
      if (i + 1 >= inner.size()) return std::nullopt;
      out.push_back(inner[++i]);
    } else if (c == '"') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Authority {
  std::string_view host;
  long port = 80;
};

// "host[:port]" or "[v6]:port"; nullopt for an empty host or a port that is no number.
std::optional<Authority> split_authority(std::string_view text) {
  Authority authority;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and leaves ":8080" for
    // the port.
    authority.host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = text.find(':');
    // Without a colon, substr takes the whole text. A bare "::1" has nothing before its first
    // colon, so the empty-host test below refuses it.
    authority.host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (authority.host.empty()) return std::nullopt;
  // An empty port, as in "localhost:", keeps the default 80. The limit of five digits holds the
  // value at 99999 or less, so the sum cannot overflow before the range test.
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    long value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    authority.port = value;
  }
  return authority;
}

}  // namespace

bool origin_names_host(std::string_view origin, std::string_view host) {
  constexpr std::string_view SCHEME = "http://";
  if (origin.size() <= SCHEME.size() || to_lower(origin.substr(0, SCHEME.size())) != SCHEME) {
    return false;
  }
  auto theirs = split_authority(origin.substr(SCHEME.size()));
  auto ours = split_authority(host);
  return theirs && ours && to_lower(theirs->host) == to_lower(ours->host) &&
         theirs->port == ours->port;
}

std::optional<std::map<std::string, std::string>> parse_cookie_header(std::string_view header) {
  std::map<std::string, std::string> cookies;
  size_t start = 0;
  // The equals sign allows a last pass at the end of the text. For "a=1;" start becomes 4, the
  // pass finds an empty item and skips it, and start 5 ends the loop.
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = trim_ows(header.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // One bad item spoils the whole header: the cookies gathered so far are dropped, not returned
    // in part.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view name = trim_ows(item.substr(0, eq));
    if (name.empty()) return std::nullopt;
    for (unsigned char c : name) {
      if (!is_name_char(c)) return std::nullopt;
    }
    auto value = unquote(trim_ows(item.substr(eq + 1)));
    if (!value) return std::nullopt;
    cookies[std::string(name)] = *value;
  }
  return cookies;
}

bool loopback_headers_valid(const LoopbackPolicy& policy, std::string_view host,
                            std::string_view origin) {
  std::string port = std::to_string(policy.port);
  if (policy.desktop_mode) {
    std::string expected = "127.0.0.1:" + port;
    // Compared byte for byte, so "localhost" is refused in this mode and even port 80 has to be
    // written out.
    if (host != expected) return false;
    return origin.empty() || origin == "http://" + expected;
  }
  if (!policy.loopback_bind) return true;
  // Host names are case-insensitive ("--host LOCALHOST" is announced as such); the scheme
  // and port are compared as they are.
  const std::array<std::string_view, 4> names = {"127.0.0.1", "localhost", "[::1]",
                                                 policy.announced_host};
  const std::string suffix = ":" + port;
  auto is_allowed = [&](std::string_view authority) {
    // "<name>:<port>", or the name alone for port 80 (browsers leave the default out).
    std::string_view name = authority;
    // With port 8000, "localhost:8000" leaves "localhost", while "localhost:18000" does not end in
    // ":8000". The size test keeps a bare ":8000" from passing as an empty name.
    if (authority.size() > suffix.size() && authority.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
    } else if (policy.port != 80) {
      return false;
    }
    return std::any_of(names.begin(), names.end(), [&](std::string_view candidate) {
      // announced_host may be empty; skipping it keeps an empty Host from matching it on port 80.
      return !candidate.empty() && ascii_iequals(name, candidate);
    });
  };
  if (!is_allowed(host)) return false;
  if (origin.empty()) return true;
  constexpr std::string_view SCHEME = "http://";
  // substr clamps the first part, so a short Origin such as "null" simply compares unequal, and
  // the second substr runs only when the scheme is there.
  return origin.substr(0, SCHEME.size()) == SCHEME && is_allowed(origin.substr(SCHEME.size()));
}

// The token is written without quoting or escaping, so it must not contain a semicolon or a
// control character. With neither Max-Age nor Expires, the browser treats the cookie as one for
// its session.
std::string desktop_session_cookie(std::string_view token) {
  return std::string(DESKTOP_COOKIE_NAME) + "=" + std::string(token) +
         "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace kestrane
