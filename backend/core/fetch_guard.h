#pragma once

// The page-fetch guard: a URL is checked, its host resolved once per hop and every answer
// tested, and the connection is pinned to exactly those answers; redirects are followed by
// hand and every hop is checked and resolved afresh. No proxy is ever used. Page reads and
// the search providers share the hop-by-hop loop.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/http_exchange.h"

namespace kestrane {

class FailedLookups;

struct PageAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string address;
  int port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only
  bool operator==(const PageAddress&) const = default;
};

struct PublicPageTarget {
  std::string host;  // lower-case ASCII (IDNA), no brackets
  int port = 0;
  std::vector<PageAddress> addresses;  // resolver order, no duplicates, never empty
};

// Longest page URL that is read, counted as sent (unsafe bytes percent-encoded): libcurl
// refuses a longer request only after it has connected.
inline constexpr size_t MAX_PAGE_URL_BYTES = 1'000'000;

// Checks the URL and resolves its host once with the environment's resolver (an address
// literal answers itself, with no lookup). Raises
// PageFetchTargetRejected with one of the fixed texts ("page URL is too long" over
// MAX_PAGE_URL_BYTES, "malformed page URL", "page URL must
// be an absolute HTTP(S) URL", "page URL credentials are not allowed", "page URL host is
// invalid", "page URL host is missing", "page URL host did not resolve", "page URL resolved
// to an unsupported address family", "page URL resolved to a non-public address", "page URL
// host did not resolve to a usable address"); a resolver failure passes unchanged, and a
// set `stop_requested` ends the lookup with TransferStopped.
PublicPageTarget resolve_public_page_target(std::string_view url, const FetchEnvironment& env,
                                            const StopRequested& stop_requested = {});

// What the refusal texts call the URL of a page read.
inline constexpr std::string_view PAGE_URL = "page URL";

inline constexpr int MAX_REDIRECTS = 10;
inline constexpr int MAX_REPEATS = 4;

// Where libcurl connects for `url`: "scheme://host:port" with the host in lower-case ASCII
// (IDNA) and an IPv6 literal in brackets with its zone ("[fe80::1%25eth0]"), the default port
// filled in; "" for a URL libcurl refuses. Two URLs with one connection origin reach the
// same server.
std::string connection_origin(std::string_view url);

// Whether `url` holds a user name, a password or login options, by libcurl's parse (which
// would send them as an Authorization header) or by the public hops' own.
bool url_has_credentials(const std::string& url);

// A hop the guard refused: `error` is a PageFetchTargetRejected or the resolver's failure.
struct RefusedHop {
  const std::exception& error;
  const std::string& url;
  bool redirected;
};

// How the hops of one request are checked and followed.
struct HopRules {
  // What the refusal texts call the first URL and a redirect destination.
  std::string_view subject = PAGE_URL;
  std::string_view redirect_subject = PAGE_URL;
  // Hops to this connection origin are resolved and pinned like any other but skip the
  // address test (the user's own instance on the local network); credentials are refused
  // there as on every hop. "" for none.
  std::string exempt_origin;
  // Redirect schemes taken to the check; any other raises the HTTPError "... is not
  // allowed" (a redirect without a scheme is always taken).
  std::vector<std::string_view> redirect_schemes = {"http", "https", "ftp"};
  // Headers dropped when a redirect leads to another origin or to plain http.
  std::vector<std::string> secret_headers;
  // Raises the caller's error for a refused hop. When it returns (or is empty) the first
  // URL's error passes unchanged and a redirect's becomes the URLError "blocked unsafe
  // page-fetch redirect: ...".
  std::function<void(const RefusedHop&)> refused;
  // The turn's record of hosts whose lookups failed for good: consulted before every hop's
  // lookup (a kept host raises its kept error there, as its own failure would) and offered
  // every failed lookup. None when null.
  FailedLookups* failed_lookups = nullptr;
};

struct PageResponse {
  int status = 0;
  std::string url;  // the final URL
  HeaderList headers;
  std::string body;
  bool body_read = false;
  bool truncated = false;
};

// GET `request.url` hop by hop: each hop's URL is checked, its host resolved once (an
// address literal needs no lookup) with the lookup ending at `request.deadline`, and the
// connection pinned to exactly the answers that passed the address test; redirects are
// followed by hand within MAX_REDIRECTS and MAX_REPEATS. `request` gives the headers (plus
// Connection: close), the TLS context, the time budgets, the stop and the body plan, which
// is asked only for a final 2xx response. A lookup that outlasts the deadline raises
// LookupDeadlineExceeded with the deadline message, whatever the hop; a resolver failure
// carries how long the lookup waited (GaiError::waited_ms). HTTPError for a final status
// outside 2xx, a redirect without a destination, a destination scheme not in the rules and
// too many redirects; transport failures as http_exchange raises them.
PageResponse follow_pinned_hops(const FetchEnvironment& env, ExchangeRequest request,
                                const HopRules& rules);

// GET `url` through pinned connections. `plan` decides, from the final 2xx response's
// headers, whether and how much of the body is read. Raises PageFetchTargetRejected or the
// resolver's error for the URL itself; URLError "blocked unsafe page-fetch redirect: ..."
// for a refused redirect destination; HTTPError for a final status outside 2xx, a
// redirect without a destination, a destination scheme that is not http(s) and too many
// redirects; URLError, TimeoutError or OSError for transport failures, including the
// whole-read deadline of the environment, which every name lookup of the read keeps too. A set
// `stop_requested` ends every lookup and transfer of the read within 50 ms with TransferStopped.
// `failed_lookups`, the turn's record, is kept at every hop as HopRules says.
PageResponse open_public_page(const FetchEnvironment& env, std::string_view url,
                              const HeaderList& headers,
                              const std::function<BodyPlan(int, const HeaderList&)>& plan,
                              const StopRequested& stop_requested = {},
                              FailedLookups* failed_lookups = nullptr);

}  // namespace kestrane
