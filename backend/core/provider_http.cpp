#include "backend/core/provider_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/core/curl_url.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/fetch_guard.h"
#include "backend/core/public_address.h"
#include "backend/core/url_parts.h"

namespace kestrane {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

std::string scheme_of(const std::string& url) {
  try {
    return split_url_strict(url).scheme;
  } catch (const ValueError&) {
    return {};
  }
}

struct LookedUpHost {
  std::string host;
  int port = 0;
  std::vector<std::string> addresses;
};

// The host of `url` looked up through the environment's resolver, where the caller can stop
// waiting; curl is then held to those answers and never resolves by itself. nullopt for an
// address literal (nothing to look up) and for a URL curl will refuse on its own.
std::optional<LookedUpHost> look_up_host(const FetchEnvironment& env, const std::string& url,
                                         const StopRequested& stop_requested) {
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (!parsed) return std::nullopt;
  std::string host = parsed->part(CURLUPART_HOST, CURLU_PUNYCODE).value_or("");
  std::optional<long long> port =
      parse_int(parsed->part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
  if (host.empty() || !port || parse_ip_literal(host)) return std::nullopt;
  if (host.front() == '[' && host.back() == ']' &&
      parse_ip_literal(host.substr(1, host.size() - 2))) {
    return std::nullopt;
  }
  LookedUpHost found{host, static_cast<int>(*port), {}};
  // The words curl uses for the same failure.
  const std::string unresolved = "Could not resolve host: " + host;
  std::vector<ResolvedAnswer> answers;
  try {
    answers = env.resolve(host, found.port, stop_requested);
  } catch (const OSError&) {
    throw URLError(unresolved);
  }
  for (const ResolvedAnswer& answer : answers) {
    if ((answer.family != AF_INET && answer.family != AF_INET6) || answer.address.empty()) continue;
    if (std::find(found.addresses.begin(), found.addresses.end(), answer.address) ==
        found.addresses.end()) {
      found.addresses.push_back(answer.address);
    }
  }
  if (found.addresses.empty()) throw URLError(unresolved);
  return found;
}

}  // namespace

ProviderReply provider_get(const FetchEnvironment& env, const std::string& url, HeaderList headers,
                           const std::vector<std::string>& secret_headers,
                           const StopRequested& stop_requested) {
  const FetchTimeouts& timeouts = env.timeouts();
  auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(timeouts.provider_deadline_seconds));
  if (!find_header(headers, "Accept-Encoding")) headers.emplace_back("Accept-Encoding", "identity");
  headers.emplace_back("Connection", "close");
  RedirectTrail trail;
  std::string current = url;
  for (;;) {
    std::string scheme = scheme_of(current);
    if (scheme != "http" && scheme != "https") {
      throw URLError("unknown url type: " + redact_url_credentials(current));
    }
    ExchangeRequest request;
    request.url = current;
    request.headers = headers;
    request.tls = &env.tls();
    request.step_seconds = timeouts.provider_step_seconds;
    request.deadline = deadline;
    request.deadline_message = "search request exceeded its deadline";
    request.stop_requested = stop_requested;
    if (std::optional<LookedUpHost> looked_up = look_up_host(env, current, stop_requested)) {
      request.pinned_addresses = std::move(looked_up->addresses);
      request.pin_host = std::move(looked_up->host);
      request.pin_port = looked_up->port;
    }
    request.plan = [](int status, const HeaderList&) {
      if (status < 200 || status > 299) return BodyPlan{false, 0, false};
      return BodyPlan{true, PROVIDER_REPLY_BYTES, true};
    };
    ExchangeResult result = http_exchange(request);
    if (!is_redirect_status(result.status)) {
      if (result.status < 200 || result.status > 299) throw HTTPError(result.status, result.reason);
      return ProviderReply{result.status, current, std::move(result.body)};
    }
    std::optional<std::string> location = redirect_destination(result.headers);
    if (!location) throw HTTPError(result.status, result.reason);
    std::string destination = std::move(*location);
    std::string next_scheme = scheme_of(destination);
    if (!next_scheme.empty() && next_scheme != "http" && next_scheme != "https") {
      throw redirect_not_allowed(result.status, result.reason, destination);
    }
    try {
      destination = join_url(current, destination);
    } catch (const ValueError&) {
      throw redirect_not_allowed(result.status, result.reason, destination);
    }
    trail.visit(destination, result.status, result.reason);
    // A secret goes only where it was meant to go, and never in clear text.
    if (url_origin(destination) != url_origin(current) || scheme_of(destination) != "https") {
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [&](const auto& header) {
                                     return std::any_of(secret_headers.begin(),
                                                        secret_headers.end(),
                                                        [&](const std::string& secret) {
                                                          return same_name(header.first, secret);
                                                        });
                                   }),
                    headers.end());
    }
    current = destination;
  }
}

}  // namespace kestrane
