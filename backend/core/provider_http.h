#pragma once

// The HTTP client of the search providers, over the page-fetch guard's hop-by-hop loop: every
// hop's host is looked up once, its answers must pass the public-address test and the
// connection is pinned to them; only the origin of the user's own instance (a SearXNG on the
// local network, its IPv6 zone included) is exempt from the test. http and https only, no
// proxy, redirects followed by hand within the usual limits, secrets never carried to another
// origin or over plain http, and replies capped.

#include <cstddef>
#include <string>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/http_exchange.h"

namespace kestrane {

// Real replies are tens of kilobytes. A reply is parsed whole, at up to about 30 times its
// size in memory, so this keeps what a hostile one can cost well below 64 MB.
inline constexpr size_t PROVIDER_REPLY_BYTES = 1024 * 1024;

struct ProviderReply {
  int status = 0;
  std::string url;  // after redirects
  std::string body;
};

// Whose server the first URL names.
enum class ProviderHost {
  PUBLIC,         // a provider on the internet: every hop must reach public addresses
  USER_INSTANCE,  // the user's own instance: its origin may be on the local network
};

// GET `url` with `headers` (plus Host, Connection: close and, when not given,
// Accept-Encoding: identity). Headers named in `secret_headers` are dropped when a redirect
// leads to another origin or to plain http. A hop whose host is not public (outside the
// user instance's origin) raises URLError before anything is connected, naming the refused
// origin and why. A final status outside 2xx raises HTTPError; transport failures raise
// URLError, TimeoutError or OSError; a reply over PROVIDER_REPLY_BYTES raises OSError. A
// set `stop_requested` ends the request with TransferStopped.
ProviderReply provider_get(const FetchEnvironment& env, const std::string& url, HeaderList headers,
                           const std::vector<std::string>& secret_headers = {},
                           const StopRequested& stop_requested = {},
                           ProviderHost host = ProviderHost::PUBLIC);

}  // namespace kestrane
