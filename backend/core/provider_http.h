#pragma once

// The ordinary HTTP client of the search providers: no address guard (a SearXNG instance
// on the local network is reachable), but http and https only, no proxy, redirects
// followed by hand within the usual limits, secrets never carried to another origin or
// over plain http, and replies capped.

#include <cstddef>
#include <string>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/http_exchange.h"

namespace kestrane {

inline constexpr size_t PROVIDER_REPLY_BYTES = 16 * 1024 * 1024;

struct ProviderReply {
  int status = 0;
  std::string url;  // after redirects
  std::string body;
};

// GET `url` with `headers` (plus Host, Connection: close and, when not given,
// Accept-Encoding: identity). Headers named in `secret_headers` are dropped when a redirect
// leads to another origin or to plain http. A final status outside 2xx raises HTTPError;
// transport failures raise URLError, TimeoutError or OSError; a reply over
// PROVIDER_REPLY_BYTES raises OSError. A set `stop_requested` ends the request with
// TransferStopped.
ProviderReply provider_get(const FetchEnvironment& env, const std::string& url, HeaderList headers,
                           const std::vector<std::string>& secret_headers = {},
                           const StopRequested& stop_requested = {});

}  // namespace kestrane
