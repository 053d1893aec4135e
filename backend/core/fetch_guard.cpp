#include "backend/core/fetch_guard.h"

#include <sys/socket.h>

#include <map>
#include <set>
#include <tuple>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/curl_url.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/url_parts.h"

namespace kestrane {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct CheckedUrl {
  UrlParts parts;
  UrlAuthority authority;
  std::string ascii_host;  // IDNA form of the host, never empty
  // As curl is given them: unsafe bytes percent-encoded.
  std::string sent_path;
  std::string sent_query;
  std::string sent_url;
};

// The texts of a refusal name the URL as the caller calls it ("page URL" for page reads).
[[noreturn]] void refuse(std::string_view subject, std::string_view what) {
  throw PageFetchTargetRejected(std::string(subject) + " " + std::string(what));
}

[[noreturn]] void refuse_malformed(std::string_view subject) {
  throw PageFetchTargetRejected("malformed " + std::string(subject));
}

CheckedUrl check_page_url(std::string_view url, std::string_view subject) {
  // Before any splitting: a huge text costs nothing to refuse.
  if (url.size() > MAX_PAGE_URL_BYTES) refuse(subject, "is too long");
  CheckedUrl checked;
  try {
    checked.parts = split_url_strict(url);
    checked.authority = parse_authority(checked.parts.netloc);
  } catch (const ValueError&) {
    refuse_malformed(subject);
  }
  const std::string& scheme = checked.parts.scheme;
  if ((scheme != "http" && scheme != "https") || checked.parts.netloc.empty() ||
      !checked.authority.hostname) {
    refuse(subject, "must be an absolute HTTP(S) URL");
  }
  if (checked.authority.has_userinfo) refuse(subject, "credentials are not allowed");
  try {
    checked.ascii_host = idna_to_ascii_host(*checked.authority.hostname);
  } catch (const ValueError&) {
    refuse(subject, "host is invalid");
  }
  if (checked.ascii_host.empty()) refuse(subject, "host is missing");
  checked.sent_path = checked.parts.path.empty() ? "/" : percent_encode_unsafe(checked.parts.path);
  checked.sent_query = percent_encode_unsafe(checked.parts.query);
  checked.sent_url = checked.parts.scheme + "://" + host_for_url(checked.ascii_host);
  if (checked.authority.port) checked.sent_url += ":" + std::to_string(*checked.authority.port);
  checked.sent_url += checked.sent_path;
  if (!checked.sent_query.empty()) checked.sent_url += "?" + checked.sent_query;
  // Percent-encoding may have tripled what the first check counted.
  if (checked.sent_url.size() > MAX_PAGE_URL_BYTES) refuse(subject, "is too long");
  return checked;
}

int effective_port(const CheckedUrl& checked) {
  if (checked.authority.port) return *checked.authority.port;
  return checked.parts.scheme == "https" ? 443 : 80;
}

// The URL curl is given, rebuilt from our own parts; curl's parse of it must agree.
std::string request_url_for(const CheckedUrl& checked, const PublicPageTarget& target,
                            std::string_view subject) {
  const std::string& url = checked.sent_url;
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_PATH_AS_IS);
  if (!parsed) refuse_malformed(subject);
  auto part = [&](CURLUPart which, unsigned int flags = 0) {
    return parsed->part(which, flags).value_or("");
  };
  // Only ASCII case may differ between the two parses; no Unicode case rules.
  bool agree = ascii_lower(part(CURLUPART_SCHEME)) == checked.parts.scheme &&
               ascii_lower(part(CURLUPART_HOST)) == ascii_lower(host_for_url(target.host)) &&
               part(CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(target.port) &&
               part(CURLUPART_PATH) == checked.sent_path &&
               part(CURLUPART_QUERY) == checked.sent_query && part(CURLUPART_USER).empty();
  if (!agree) refuse_malformed(subject);
  return url;
}

[[noreturn]] void blocked_redirect(const std::exception& error) {
  throw URLError(std::string("blocked unsafe page-fetch redirect: ") + error.what());
}

std::string format_seconds(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return float_repr(seconds);
}

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> redirect_destination(const HeaderList& headers) {
  std::optional<std::string> location = find_header(headers, "Location");
  if (!location) location = find_header(headers, "URI");
  if (!location) return std::nullopt;
  return percent_encode_unsafe(*location);
}

HTTPError redirect_not_allowed(int status, const std::string& reason,
                               std::string_view destination) {
  return HTTPError(status, reason + " - Redirection to url '" +
                               redact_url_credentials(destination) + "' is not allowed");
}

void RedirectTrail::visit(const std::string& destination, int status, const std::string& reason) {
  auto seen = visited_.find(destination);
  if ((seen != visited_.end() && seen->second >= MAX_REPEATS) ||
      static_cast<int>(visited_.size()) >= MAX_REDIRECTS) {
    throw HTTPError(status,
                    "The HTTP server returned a redirect error that would lead to an infinite "
                    "loop.\nThe last 30x error message was:\n" +
                        reason);
  }
  visited_[destination] += 1;
}

namespace {

PublicPageTarget resolve_checked_target(const CheckedUrl& checked, const FetchEnvironment& env,
                                        const StopRequested& stop_requested,
                                        std::string_view subject) {
  PublicPageTarget target;
  target.host = checked.ascii_host;
  target.port = effective_port(checked);
  std::vector<ResolvedAnswer> answers =
      env.resolve(checked.ascii_host, target.port, stop_requested);
  if (answers.empty()) refuse(subject, "host did not resolve");
  std::set<std::tuple<int, std::string, uint32_t, uint32_t>> taken;
  for (const ResolvedAnswer& answer : answers) {
    if ((answer.family != AF_INET && answer.family != AF_INET6) || answer.socktype != SOCK_STREAM) {
      refuse(subject, "resolved to an unsupported address family");
    }
    if (answer.address.empty() || !env.address_allowed(answer.address)) {
      refuse(subject, "resolved to a non-public address");
    }
    PageAddress entry{
        answer.family, answer.socktype, answer.protocol, answer.address, target.port, 0, 0};
    if (answer.family == AF_INET6) {
      entry.flowinfo = answer.flowinfo;
      entry.scope_id = answer.scope_id;
    }
    if (!taken.emplace(entry.family, entry.address, entry.flowinfo, entry.scope_id).second)
      continue;
    target.addresses.push_back(std::move(entry));
  }
  if (target.addresses.empty()) refuse(subject, "host did not resolve to a usable address");
  return target;
}

}  // namespace

PublicPageTarget resolve_public_page_target(std::string_view url, const FetchEnvironment& env,
                                            const StopRequested& stop_requested) {
  return resolve_checked_target(check_page_url(url, PAGE_URL), env, stop_requested, PAGE_URL);
}

PinnedRequest resolve_pinned_request(std::string_view url, const FetchEnvironment& env,
                                     const StopRequested& stop_requested,
                                     std::string_view subject) {
  const CheckedUrl checked = check_page_url(url, subject);
  PinnedRequest pinned;
  pinned.target = resolve_checked_target(checked, env, stop_requested, subject);
  pinned.url = request_url_for(checked, pinned.target, subject);
  return pinned;
}

void pin_request(ExchangeRequest& request, const PublicPageTarget& target) {
  std::vector<std::string> addresses;
  for (const PageAddress& entry : target.addresses) addresses.push_back(entry.address);
  request.pinned_addresses = std::move(addresses);
  request.pin_host = target.host;
  request.pin_port = target.port;
}

PageResponse open_public_page(const FetchEnvironment& env, std::string_view url,
                              const HeaderList& headers,
                              const std::function<BodyPlan(int, const HeaderList&)>& plan,
                              const StopRequested& stop_requested) {
  const FetchTimeouts& timeouts = env.timeouts();
  auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(timeouts.page_deadline_seconds));
  std::string deadline_message = "page read exceeded its " +
                                 format_seconds(timeouts.page_deadline_seconds) +
                                 "-second deadline";
  RedirectTrail trail;
  std::string current(url);
  for (;;) {
    // Every open resolves afresh; the connection goes only to what this check saw.
    PinnedRequest pinned = resolve_pinned_request(current, env, stop_requested);
    ExchangeRequest request;
    request.url = std::move(pinned.url);
    request.headers = headers;
    request.headers.emplace_back("Connection", "close");
    pin_request(request, pinned.target);
    request.tls = &env.tls();
    request.step_seconds = timeouts.page_step_seconds;
    request.deadline = deadline;
    request.deadline_message = deadline_message;
    request.stop_requested = stop_requested;
    request.plan = [&plan](int status, const HeaderList& response_headers) {
      if (status < 200 || status > 299) return BodyPlan{false, 0, false};
      return plan(status, response_headers);
    };
    ExchangeResult result = http_exchange(request);

    if (!is_redirect_status(result.status)) {
      if (result.status < 200 || result.status > 299) throw HTTPError(result.status, result.reason);
      PageResponse response;
      response.status = result.status;
      response.url = current;
      response.headers = std::move(result.headers);
      response.body = std::move(result.body);
      response.body_read = result.body_read;
      response.truncated = result.truncated;
      return response;
    }

    std::optional<std::string> location = redirect_destination(result.headers);
    if (!location) throw HTTPError(result.status, result.reason);
    std::string destination = std::move(*location);
    std::string scheme;
    try {
      UrlParts parts = split_url_strict(destination);
      scheme = parts.scheme;
      if (parts.path.empty() && !parts.netloc.empty()) {
        parts.path = "/";
        destination = (scheme.empty() ? "" : scheme + ":") + "//" + parts.netloc + parts.path +
                      (parts.query.empty() ? "" : "?" + parts.query) +
                      (parts.fragment.empty() ? "" : "#" + parts.fragment);
      }
    } catch (const ValueError&) {
      blocked_redirect(PageFetchTargetRejected("malformed page URL"));
    }
    if (scheme != "http" && scheme != "https" && scheme != "ftp" && !scheme.empty()) {
      throw redirect_not_allowed(result.status, result.reason, destination);
    }
    try {
      destination = join_url(current, destination);
    } catch (const ValueError&) {
      blocked_redirect(PageFetchTargetRejected("malformed page URL"));
    }
    try {
      resolve_public_page_target(destination, env, stop_requested);
    } catch (const PageFetchTargetRejected& error) {
      blocked_redirect(error);
    } catch (const OSError& error) {
      blocked_redirect(error);
    }
    trail.visit(destination, result.status, result.reason);
    current = destination;
  }
}

}  // namespace kestrane
