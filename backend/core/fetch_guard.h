#pragma once

// The page-fetch guard: a page URL is checked, its host resolved once per open and every
// answer tested, and the connection is pinned to exactly those answers; redirects are
// followed by hand and every hop is checked and resolved again. No proxy is ever used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/http_exchange.h"

namespace kestrane {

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

// Checks the URL and resolves its host once with the environment's resolver. Raises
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

// The same check and lookup for any request held to public addresses: the URL as it is to
// be sent (rebuilt from the checked parts, which libcurl's parse must agree with) and the
// target its connection is pinned to. The refusal texts name the URL `subject` in place of
// "page URL".
struct PinnedRequest {
  std::string url;
  PublicPageTarget target;
};
PinnedRequest resolve_pinned_request(std::string_view url, const FetchEnvironment& env,
                                     const StopRequested& stop_requested = {},
                                     std::string_view subject = PAGE_URL);

// Holds `request`'s connection to the target's checked addresses.
void pin_request(ExchangeRequest& request, const PublicPageTarget& target);

// The statuses that are followed as redirects.
bool is_redirect_status(int status);

inline constexpr int MAX_REDIRECTS = 10;
inline constexpr int MAX_REPEATS = 4;

// Where a redirect reply points: its Location header, else its URI header, with unsafe
// bytes percent-encoded; nullopt when it has neither.
std::optional<std::string> redirect_destination(const HeaderList& headers);

// The error for a redirect to a scheme that is not followed.
HTTPError redirect_not_allowed(int status, const std::string& reason, std::string_view destination);

// The redirect hops of one request. visit() throws HTTPError with the infinite-loop text
// once a URL repeats too often or there are too many hops.
class RedirectTrail {
 public:
  void visit(const std::string& destination, int status, const std::string& reason);

 private:
  std::map<std::string, int> visited_;
};

struct PageResponse {
  int status = 0;
  std::string url;  // the final URL
  HeaderList headers;
  std::string body;
  bool body_read = false;
  bool truncated = false;
};

// GET `url` through pinned connections. `plan` decides, from the final 2xx response's
// headers, whether and how much of the body is read. Raises PageFetchTargetRejected or the
// resolver's error for the URL itself; URLError "blocked unsafe page-fetch redirect: ..."
// for a refused redirect destination; HTTPError for a final status outside 2xx, a
// redirect without a destination, a destination scheme that is not http(s) and too many
// redirects; URLError, TimeoutError or OSError for transport failures, including the
// whole-read deadline of the environment. A set `stop_requested` ends every lookup and
// transfer of the read within 50 ms with TransferStopped.
PageResponse open_public_page(const FetchEnvironment& env, std::string_view url,
                              const HeaderList& headers,
                              const std::function<BodyPlan(int, const HeaderList&)>& plan,
                              const StopRequested& stop_requested = {});

}  // namespace kestrane
