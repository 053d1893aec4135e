#include "backend/core/fetch_guard.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "backend/common/ascii.h"
#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/curl_url.h"
#include "backend/core/failed_lookups.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/public_address.h"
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

[[noreturn]] void blocked_redirect(const std::exception& error, const std::string& destination) {
  std::string reason = std::string("blocked unsafe page-fetch redirect: ") + error.what();
  if (const auto* lookup = dynamic_cast<const GaiError*>(&error)) {
    throw RedirectLookupFailed(reason, destination, *lookup);
  }
  throw URLError(reason);
}

std::string format_seconds(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return float_repr(seconds);
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect reply points: its Location header, else its URI header, with unsafe
// bytes percent-encoded.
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

// The redirect hops of one request: too many, or one URL too often, is a loop.
class RedirectTrail {
 public:
  void visit(const std::string& destination, int status, const std::string& reason) {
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

 private:
  std::map<std::string, int> visited_;
};

// The host of an address literal answers itself: no lookup, no lookup thread. An IPv6
// zone gives the scope id of its interface.
std::optional<ResolvedAnswer> literal_answer(std::string_view host) {
  std::string_view zone;
  if (size_t percent = host.find('%'); percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
  }
  std::optional<IpAddress> address = parse_ip_literal(host);
  if (!address || (!zone.empty() && !address->v6)) return std::nullopt;
  ResolvedAnswer answer;
  answer.family = address->v6 ? AF_INET6 : AF_INET;
  answer.socktype = SOCK_STREAM;
  answer.protocol = IPPROTO_TCP;
  answer.address = ip_to_text(*address);
  if (!zone.empty()) {
    std::optional<long long> index = parse_int(zone);
    answer.scope_id = index && *index >= 0 && *index <= UINT32_MAX
                          ? static_cast<uint32_t>(*index)
                          : if_nametoindex(std::string(zone).c_str());
  }
  return answer;
}

// The answers for `host`: an address literal's own, else the environment's lookup.
std::vector<ResolvedAnswer> answers_for(const FetchEnvironment& env, const std::string& host,
                                        int port, const StopRequested& stop_requested) {
  if (std::optional<ResolvedAnswer> literal = literal_answer(host)) return {*literal};
  return env.resolve(host, port, stop_requested);
}

// What the lookups of one request share: the request and its rules, and when it began (on
// the clock seam, like the lookups' own time).
struct HopLookup {
  const FetchEnvironment& env;
  const ExchangeRequest& request;
  const HopRules& rules;
  double started_ms = 0;
};

// The lookup of `url`'s hop, which ends at the request's deadline as its transfer would. With
// the turn's record, a host whose lookup already failed for good is not asked again, and a new
// failure is offered to the record with how long the lookup waited.
std::vector<ResolvedAnswer> look_up(const HopLookup& lookup, const std::string& url,
                                    const std::string& host, int port) {
  if (std::optional<ResolvedAnswer> literal = literal_answer(host)) return {*literal};
  FailedLookups* record = lookup.rules.failed_lookups;
  if (record) record->raise_if_failed(url);
  const ExchangeRequest& request = lookup.request;
  bool late = false;
  const StopRequested stop = [&] {
    if (request.stop_requested && request.stop_requested()) return true;
    late = SteadyClock::now() >= request.deadline;
    return late;
  };
  const Clock& clock = current_clock();
  const double asked_ms = clock.monotonic_ms();
  try {
    return lookup.env.resolve(host, port, stop);
  } catch (const TransferStopped&) {
    if (!late) throw;
    const double now_ms = clock.monotonic_ms();
    LookupDeadlineExceeded error(host, request.deadline_message, now_ms - asked_ms,
                                 now_ms - lookup.started_ms);
    if (record) record->note(url, std::make_exception_ptr(error));
    throw error;
  } catch (GaiError& error) {
    // The same error goes on, with the time its word took.
    error.set_waited_ms(clock.monotonic_ms() - asked_ms);
    if (record) record->note(url, std::current_exception());
    throw;
  }
}

PublicPageTarget target_of(const CheckedUrl& checked, const std::vector<ResolvedAnswer>& answers,
                           const FetchEnvironment& env, std::string_view subject) {
  PublicPageTarget target;
  target.host = checked.ascii_host;
  target.port = effective_port(checked);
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

// One hop as it is sent: its URL and the addresses its connection is held to.
struct Hop {
  std::string url;
  std::string pin_host;
  int pin_port = 0;
  std::vector<std::string> addresses;
};

Hop public_hop(const std::string& url, const HopLookup& lookup, std::string_view subject) {
  const CheckedUrl checked = check_page_url(url, subject);
  const PublicPageTarget target =
      target_of(checked, look_up(lookup, url, checked.ascii_host, effective_port(checked)),
                lookup.env, subject);
  Hop hop{request_url_for(checked, target, subject), target.host, target.port, {}};
  for (const PageAddress& entry : target.addresses) hop.addresses.push_back(entry.address);
  return hop;
}

// User information in the authority, as the public hops judge it.
bool has_userinfo(const std::string& url) {
  try {
    return parse_authority(split_url_strict(url).netloc).has_userinfo;
  } catch (const ValueError&) {
    return false;  // curl's own parse is the one that sends it
  }
}

// A hop to the exempt origin: sent as given, held to its own answers, which may be local.
Hop exempt_hop(const std::string& url, const HopLookup& lookup, std::string_view subject) {
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_PATH_AS_IS);
  if (!parsed) refuse_malformed(subject);
  // curl would send them as an Authorization header, to the instance as to any other host.
  if (url_has_credentials(url)) refuse(subject, "credentials are not allowed");
  std::string host = parsed->part(CURLUPART_HOST, CURLU_PUNYCODE).value_or("");
  std::optional<long long> port =
      parse_int(parsed->part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
  if (host.empty() || !port) refuse_malformed(subject);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Hop hop{url, host, static_cast<int>(*port), {}};
  for (const ResolvedAnswer& answer : look_up(lookup, url, host, hop.pin_port)) {
    if ((answer.family != AF_INET && answer.family != AF_INET6) || answer.address.empty()) continue;
    if (std::find(hop.addresses.begin(), hop.addresses.end(), answer.address) ==
        hop.addresses.end()) {
      hop.addresses.push_back(answer.address);
    }
  }
  if (hop.addresses.empty()) refuse(subject, "host did not resolve");
  return hop;
}

// `url` checked and resolved once; a refusal goes to the caller's rules.
Hop checked_hop(const std::string& url, bool redirected, const HopLookup& lookup) {
  const HopRules& rules = lookup.rules;
  const std::string_view subject = redirected ? rules.redirect_subject : rules.subject;
  auto refused = [&](const std::exception& error) {
    if (rules.refused) rules.refused(RefusedHop{error, url, redirected});
    if (redirected) blocked_redirect(error, url);
  };
  try {
    if (!rules.exempt_origin.empty() && connection_origin(url) == rules.exempt_origin) {
      return exempt_hop(url, lookup, subject);
    }
    return public_hop(url, lookup, subject);
  } catch (const DeadlineExceeded&) {
    throw;  // the request's deadline, not the destination
  } catch (const PageFetchTargetRejected& error) {
    refused(error);
    throw;
  } catch (const OSError& error) {
    refused(error);
    throw;
  }
}

// The redirect's destination made absolute; a destination that cannot be split is refused
// like a malformed hop.
std::string absolute_destination(const std::string& current, std::string destination,
                                 const ExchangeResult& result, const HopRules& rules) {
  auto malformed = [&] {
    const PageFetchTargetRejected error("malformed " + std::string(rules.redirect_subject));
    if (rules.refused) rules.refused(RefusedHop{error, destination, true});
    blocked_redirect(error, destination);
  };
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
    malformed();
  }
  if (!scheme.empty() && std::find(rules.redirect_schemes.begin(), rules.redirect_schemes.end(),
                                   scheme) == rules.redirect_schemes.end()) {
    throw redirect_not_allowed(result.status, result.reason, destination);
  }
  try {
    return join_url(current, destination);
  } catch (const ValueError&) {
    malformed();
  }
  return {};
}

bool is_secret(const HopRules& rules, const std::string& name) {
  return std::any_of(rules.secret_headers.begin(), rules.secret_headers.end(),
                     [&](const std::string& secret) { return ascii_iequals(secret, name); });
}

}  // namespace

std::string connection_origin(std::string_view url) {
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (!parsed) return {};
  std::string host = ascii_lower(parsed->part(CURLUPART_HOST, CURLU_PUNYCODE).value_or(""));
  std::string port = parsed->part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  if (host.empty() || port.empty()) return {};
  // One address on two interfaces is two servers.
  if (std::optional<std::string> zone = parsed->part(CURLUPART_ZONEID);
      zone && !zone->empty() && host.back() == ']') {
    host.insert(host.size() - 1, "%25" + *zone);
  }
  return ascii_lower(parsed->part(CURLUPART_SCHEME).value_or("")) + "://" + host + ":" + port;
}

bool url_has_credentials(const std::string& url) {
  if (has_userinfo(url)) return true;
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_PATH_AS_IS);
  return parsed && (parsed->part(CURLUPART_USER) || parsed->part(CURLUPART_PASSWORD) ||
                    parsed->part(CURLUPART_OPTIONS));
}

PublicPageTarget resolve_public_page_target(std::string_view url, const FetchEnvironment& env,
                                            const StopRequested& stop_requested) {
  const CheckedUrl checked = check_page_url(url, PAGE_URL);
  return target_of(checked,
                   answers_for(env, checked.ascii_host, effective_port(checked), stop_requested),
                   env, PAGE_URL);
}

PageResponse follow_pinned_hops(const FetchEnvironment& env, ExchangeRequest request,
                                const HopRules& rules) {
  request.headers.emplace_back("Connection", "close");
  const auto plan = std::move(request.plan);
  request.plan = [&plan](int status, const HeaderList& response_headers) {
    if (status < 200 || status > 299 || !plan) return BodyPlan{false, 0, false};
    return plan(status, response_headers);
  };
  RedirectTrail trail;
  std::string current = std::move(request.url);
  const HopLookup lookup{env, request, rules, current_clock().monotonic_ms()};
  Hop hop = checked_hop(current, false, lookup);
  for (;;) {
    request.url = std::move(hop.url);
    request.pinned_addresses = std::move(hop.addresses);
    request.pin_host = std::move(hop.pin_host);
    request.pin_port = hop.pin_port;
    ExchangeResult result = http_exchange(request);

    if (!is_redirect_status(result.status)) {
      if (result.status < 200 || result.status > 299) throw HTTPError(result.status, result.reason);
      PageResponse response;
      response.status = result.status;
      response.url = std::move(current);
      response.headers = std::move(result.headers);
      response.body = std::move(result.body);
      response.body_read = result.body_read;
      response.truncated = result.truncated;
      return response;
    }

    std::optional<std::string> location = redirect_destination(result.headers);
    if (!location) throw HTTPError(result.status, result.reason);
    std::string destination = absolute_destination(current, std::move(*location), result, rules);
    // A redirect past the limits is refused before its host is looked up.
    trail.visit(destination, result.status, result.reason);
    // The answers checked here are the ones the next hop connects to.
    hop = checked_hop(destination, true, lookup);
    // A secret goes only where it was meant to go, and never in clear text.
    const std::string to = connection_origin(destination);
    if (to != connection_origin(current) || to.rfind("https://", 0) != 0) {
      std::erase_if(request.headers,
                    [&](const auto& header) { return is_secret(rules, header.first); });
    }
    current = std::move(destination);
  }
}

PageResponse open_public_page(const FetchEnvironment& env, std::string_view url,
                              const HeaderList& headers,
                              const std::function<BodyPlan(int, const HeaderList&)>& plan,
                              const StopRequested& stop_requested, FailedLookups* failed_lookups) {
  const FetchTimeouts& timeouts = env.timeouts();
  ExchangeRequest request;
  request.url = std::string(url);
  request.headers = headers;
  request.tls = &env.tls();
  request.step_seconds = timeouts.page_step_seconds;
  request.deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(timeouts.page_deadline_seconds));
  request.deadline_message = "page read exceeded its " +
                             format_seconds(timeouts.page_deadline_seconds) + "-second deadline";
  request.stop_requested = stop_requested;
  request.plan = plan;
  HopRules rules;
  rules.failed_lookups = failed_lookups;
  return follow_pinned_hops(env, std::move(request), rules);
}

}  // namespace kestrane
