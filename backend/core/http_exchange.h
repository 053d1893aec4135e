#pragma once

// One HTTP/1.1 GET over libcurl with the rules every outgoing request of the core shares:
// no proxy, http and https only, no redirect following (callers follow by hand), no
// content decoding, the CA bundle as the only trust store, a time-out per blocking step
// and a deadline for the whole exchange. Page reads also pin the connection to checked
// addresses. Every transport failure is raised as URLError, TimeoutError or OSError, a reply
// that libcurl refuses for its size included; only an allocation that fails is std::bad_alloc.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/fetch_environment.h"

namespace kestrane {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared case-insensitively.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// What to do with the body once the final response's headers are in.
struct BodyPlan {
  bool read = true;
  size_t cap = 0;             // most bytes kept
  bool cap_is_error = false;  // a longer body raises OSError instead of being cut
};

struct ExchangeRequest {
  std::string url;  // absolute http(s) URL exactly as sent
  HeaderList headers;
  // When set, the connection may go only to these addresses: curl is given them for
  // (pin_host, pin_port) and any other address is refused at socket level.
  std::optional<std::vector<std::string>> pinned_addresses;
  std::string pin_host;
  int pin_port = 0;
  const WebTlsContext* tls = nullptr;
  double step_seconds = 5.0;
  std::chrono::steady_clock::time_point deadline;
  std::string deadline_message;
  std::function<BodyPlan(int status, const HeaderList& headers)> plan;
  // Empty: the exchange runs until it ends or times out.
  StopRequested stop_requested;
};

struct ExchangeResult {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;
  bool body_read = false;
  bool truncated = false;
  std::string connected_address;
};

// A set stop_requested ends the exchange within one poll interval (50 ms) with
// TransferStopped, also before the connection is made.
ExchangeResult http_exchange(const ExchangeRequest& request);

}  // namespace kestrane
