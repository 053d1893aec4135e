/*
 * Sends one GET for a search provider by filling in a rule set and a request, then handing both to
 * follow_pinned_hops, which works through the hops. The scheme is checked first, so a URL of
 * another kind fails before a request is built. The refusal callback turns a rejected target or a
 * failed lookup into a URLError worded from the hop's own URL, which after a redirect differs from
 * the one passed in.
 */
#include "backend/core/provider_http.h"

#include <chrono>
#include <optional>

#include "backend/core/curl_url.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/fetch_guard.h"
#include "backend/core/url_parts.h"

namespace kestrane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The words curl uses for a failed lookup, and why when no lookup could even start.
std::string unresolved_text(const std::string& url, const OSError& error) {
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_PATH_AS_IS);
  std::string host;
  if (parsed) {
    // A host that cannot be converted is still named, as it was written.
    std::optional<std::string> ascii = parsed->part(CURLUPART_HOST, CURLU_PUNYCODE);
    host = ascii ? *ascii : parsed->part(CURLUPART_HOST).value_or("");
  }
  std::string text = "Could not resolve host: " + host;
  // A dynamic_cast of a pointer gives null on a mismatch instead of throwing, so other lookup
  // errors keep the plain text.
  if (dynamic_cast<const NameLookupsBusy*>(&error) != nullptr) {
    text += std::string(" (") + NAME_LOOKUPS_BUSY_TEXT + ")";
  }
  return text;
}

}  // namespace

ProviderReply provider_get(const FetchEnvironment& env, const std::string& url, HeaderList headers,
                           const std::vector<std::string>& secret_headers,
                           const StopRequested& stop_requested, ProviderHost host) {
  // Stays empty when the split throws, so a malformed URL ends in the same URLError as an ftp one.
  std::string scheme;
  try {
    scheme = split_url_strict(url).scheme;
  } catch (const ValueError&) {
  }
  if (scheme != "http" && scheme != "https") {
    throw URLError("unknown url type: " + redact_url_credentials(url));
  }
  HopRules rules;
  rules.subject = "search provider URL";
  rules.redirect_subject = "search provider redirect URL";
  // Only the user's own instance may be on the local network, and only at its own origin.
  if (host == ProviderHost::USER_INSTANCE) rules.exempt_origin = connection_origin(url);
  rules.redirect_schemes = {"http", "https"};
  rules.secret_headers = secret_headers;
  // Holds `host` by value because the callback is stored in the rules. For other kinds of error it
  // returns without throwing.
  rules.refused = [host](const RefusedHop& hop) {
    if (const auto* rejected = dynamic_cast<const PageFetchTargetRejected*>(&hop.error)) {
      std::string reason = rejected->what();
      if (std::string origin = connection_origin(hop.url); !origin.empty()) {
        reason += " (" + origin + ")";
      }
      if (host == ProviderHost::USER_INSTANCE) {
        reason += "; only the configured instance's own origin may be on a local network";
      }
      throw URLError(reason);
    }
    if (const auto* failed = dynamic_cast<const GaiError*>(&hop.error)) {
      throw URLError(unresolved_text(hop.url, *failed));
    }
  };

  const FetchTimeouts& timeouts = env.timeouts();
  ExchangeRequest request;
  request.url = url;
  // A caller's own Accept-Encoding wins. `headers` is a by-value parameter, so the addition does
  // not reach the caller's list.
  if (!find_header(headers, "Accept-Encoding")) headers.emplace_back("Accept-Encoding", "identity");
  request.headers = std::move(headers);
  request.tls = &env.tls();
  request.step_seconds = timeouts.provider_step_seconds;
  // A fixed point in time, computed once before the first hop. The cast is needed because the
  // setting is in fractional seconds while the clock counts whole ticks.
  request.deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(timeouts.provider_deadline_seconds));
  request.deadline_message = "search request exceeded its deadline";
  request.stop_requested = stop_requested;
  // Status and headers are ignored, so error replies get the same size cap as good ones.
  request.plan = [](int, const HeaderList&) { return BodyPlan{true, PROVIDER_REPLY_BYTES, true}; };
  PageResponse reply = follow_pinned_hops(env, std::move(request), rules);
  return ProviderReply{reply.status, std::move(reply.url), std::move(reply.body)};
}

}  // namespace kestrane
