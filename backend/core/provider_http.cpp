#include "backend/core/provider_http.h"

#include <algorithm>
#include <chrono>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/fetch_guard.h"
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
