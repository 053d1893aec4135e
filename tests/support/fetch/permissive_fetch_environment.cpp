/*
 * Answers lookups from an in-memory table and accepts only addresses listed by hand. Each host has
 * a list of answers, and its count of past lookups picks the one to give; map_name is simply a
 * sequence of length one. Resolving and allowing are separate: an address that resolve returns is
 * still refused by address_allowed until allow has named it. One mutex guards all these tables.
 */
#include "tests/support/fetch/permissive_fetch_environment.h"

#include <sys/socket.h>

#include <algorithm>

#include "backend/core/fetch_errors.h"
#include "backend/core/public_address.h"

namespace kestrane::testing {

const char* const PERMISSIVE_FETCH_ENVIRONMENT_MARKER = "kestrane-permissive-fetch-environment";

PermissiveFetchEnvironment::PermissiveFetchEnvironment(std::shared_ptr<const WebTlsContext> tls,
                                                       FetchTimeouts timeouts)
    : tls_(std::move(tls)), timeouts_(timeouts) {}

void PermissiveFetchEnvironment::map_name(const std::string& host,
                                          std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[host] = {std::move(addresses)};
}

// Replaces the host's answers but not its lookup count: after two earlier lookups, a new sequence
// starts at its third list, or at its last if it is shorter.
void PermissiveFetchEnvironment::map_name_sequence(const std::string& host,
                                                   std::vector<std::vector<std::string>> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[host] = std::move(answers);
}

void PermissiveFetchEnvironment::allow(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  allowed_.push_back(address);
}

int PermissiveFetchEnvironment::resolve_count(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(host);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<ResolvedAnswer> PermissiveFetchEnvironment::resolve(const std::string& host, int,
                                                                const StopRequested&) const {
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the outcome is known, so failed lookups show in resolve_count too. With two
    // lists, calls 0, 1 and 2 take lists 0, 1 and 1.
    int call = counts_[host]++;
    auto it = names_.find(host);
    if (it != names_.end() && !it->second.empty()) {
      const auto& answers = it->second;
      addresses = answers[std::min<size_t>(static_cast<size_t>(call), answers.size() - 1)];
    } else if (parse_ip_literal(host)) {
      addresses = {host};
    } else {
      throw GaiError(-2, "Name or service not known");
    }
  }
  std::vector<ResolvedAnswer> out;
  for (const std::string& address : addresses) {
    std::optional<IpAddress> parsed = parse_ip_literal(address);
    ResolvedAnswer answer;
    answer.family = parsed && parsed->v6 ? AF_INET6 : AF_INET;
    answer.socktype = SOCK_STREAM;
    answer.protocol = 6;
    answer.address = address;
    out.push_back(answer);
  }
  return out;
}

bool PermissiveFetchEnvironment::address_allowed(std::string_view address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares text, not parsed addresses: allowing "::1" does not allow a longer spelling of it.
  return std::find(allowed_.begin(), allowed_.end(), address) != allowed_.end();
}

}  // namespace kestrane::testing
