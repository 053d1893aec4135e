#include "backend/core/provider_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "backend/common/ascii.h"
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

// Where libcurl will connect for `url`; nullopt for a URL curl will refuse on its own.
struct CurlAuthority {
  std::string scheme;
  std::string host;  // IDNA form; IPv6 literals in brackets
  int port = 0;
};

std::optional<CurlAuthority> curl_authority(const std::string& url) {
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (!parsed) return std::nullopt;
  std::string host = parsed->part(CURLUPART_HOST, CURLU_PUNYCODE).value_or("");
  std::optional<long long> port =
      parse_int(parsed->part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
  if (host.empty() || !port) return std::nullopt;
  return CurlAuthority{ascii_lower(parsed->part(CURLUPART_SCHEME).value_or("")), std::move(host),
                       static_cast<int>(*port)};
}

// The origin as libcurl sees it, which is where the connection goes; "" when it has none.
std::string curl_origin(const std::string& url) {
  std::optional<CurlAuthority> authority = curl_authority(url);
  if (!authority) return {};
  return authority->scheme + "://" + ascii_lower(authority->host) + ":" +
         std::to_string(authority->port);
}

// The words curl uses for a failed lookup, and why when no lookup could even start.
std::string unresolved_text(const std::string& host, const OSError& error) {
  std::string text = "Could not resolve host: " + host;
  if (dynamic_cast<const NameLookupsBusy*>(&error) != nullptr) {
    text += std::string(" (") + NAME_LOOKUPS_BUSY_TEXT + ")";
  }
  return text;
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
  std::optional<CurlAuthority> authority = curl_authority(url);
  if (!authority) return std::nullopt;
  const std::string& host = authority->host;
  if (parse_ip_literal(host)) return std::nullopt;
  if (host.front() == '[' && host.back() == ']' &&
      parse_ip_literal(host.substr(1, host.size() - 2))) {
    return std::nullopt;
  }
  LookedUpHost found{host, authority->port, {}};
  // The words curl uses for the same failure.
  const std::string unresolved = "Could not resolve host: " + host;
  std::vector<ResolvedAnswer> answers;
  try {
    answers = env.resolve(host, found.port, stop_requested);
  } catch (const OSError& error) {
    throw URLError(unresolved_text(host, error));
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

// scheme://host:port of a hop, for an error text: no credentials, path or query.
std::string shown_origin(const std::string& url) {
  try {
    UrlParts parts = split_url_strict(url);
    UrlAuthority authority = parse_authority(parts.netloc);
    if (!authority.hostname) return {};
    int port = authority.port ? *authority.port : parts.scheme == "https" ? 443 : 80;
    return parts.scheme + "://" + host_for_url(*authority.hostname) + ":" + std::to_string(port);
  } catch (const ValueError&) {
    return {};
  }
}

// `url` checked by the page-fetch guard: its host looked up once and every answer public.
PinnedRequest checked_hop(const FetchEnvironment& env, const std::string& url, bool redirected,
                          ProviderHost host, const StopRequested& stop_requested) {
  try {
    return resolve_pinned_request(
        url, env, stop_requested,
        redirected ? "search provider redirect URL" : "search provider URL");
  } catch (const PageFetchTargetRejected& error) {
    std::string reason = error.what();
    if (std::string origin = shown_origin(url); !origin.empty()) reason += " (" + origin + ")";
    if (host == ProviderHost::USER_INSTANCE) {
      reason += "; only the configured instance's own origin may be on a local network";
    }
    throw URLError(reason);
  } catch (const GaiError& error) {
    std::optional<CurlAuthority> authority = curl_authority(url);
    throw URLError(unresolved_text(authority ? authority->host : std::string(), error));
  }
}

}  // namespace

ProviderReply provider_get(const FetchEnvironment& env, const std::string& url, HeaderList headers,
                           const std::vector<std::string>& secret_headers,
                           const StopRequested& stop_requested, ProviderHost host) {
  const FetchTimeouts& timeouts = env.timeouts();
  // The origin curl connects to for the user's own instance, exempt from the address test.
  const std::string own_origin = host == ProviderHost::USER_INSTANCE ? curl_origin(url) : "";
  auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(timeouts.provider_deadline_seconds));
  if (!find_header(headers, "Accept-Encoding")) headers.emplace_back("Accept-Encoding", "identity");
  headers.emplace_back("Connection", "close");
  RedirectTrail trail;
  std::string current = url;
  bool redirected = false;
  for (;;) {
    std::string scheme = scheme_of(current);
    if (scheme != "http" && scheme != "https") {
      throw URLError("unknown url type: " + redact_url_credentials(current));
    }
    ExchangeRequest request;
    if (!own_origin.empty() && curl_origin(current) == own_origin) {
      request.url = current;
      if (std::optional<LookedUpHost> looked_up = look_up_host(env, current, stop_requested)) {
        request.pinned_addresses = std::move(looked_up->addresses);
        request.pin_host = std::move(looked_up->host);
        request.pin_port = looked_up->port;
      }
    } else {
      PinnedRequest pinned = checked_hop(env, current, redirected, host, stop_requested);
      request.url = std::move(pinned.url);
      pin_request(request, pinned.target);
    }
    request.headers = headers;
    request.tls = &env.tls();
    request.step_seconds = timeouts.provider_step_seconds;
    request.deadline = deadline;
    request.deadline_message = "search request exceeded its deadline";
    request.stop_requested = stop_requested;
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
    redirected = true;
  }
}

}  // namespace kestrane
