#pragma once
// TEST ONLY. A fetch environment whose resolver answers from a name map (a counting
// resolver: a name may answer differently on later calls) and whose address test allows
// only an explicit list of loopback addresses. Production binaries must never contain it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/core/fetch_environment.h"

namespace kestrane::testing {

// Searched for in the backend binary by the build check.
extern const char* const PERMISSIVE_FETCH_ENVIRONMENT_MARKER;

class PermissiveFetchEnvironment final : public FetchEnvironment {
 public:
  PermissiveFetchEnvironment(std::shared_ptr<const WebTlsContext> tls, FetchTimeouts timeouts);

  // Every resolution of `host` answers `addresses` (IPv4 or IPv6 literals).
  void map_name(const std::string& host, std::vector<std::string> addresses);
  // Call n answers the n-th list (the last one for every later call).
  void map_name_sequence(const std::string& host, std::vector<std::vector<std::string>> answers);
  void allow(const std::string& address);
  int resolve_count(const std::string& host) const;

  // Literals answer themselves; mapped names their list; anything else fails like an
  // unknown name.
  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override;
  bool address_allowed(std::string_view address) const override;
  const WebTlsContext& tls() const override { return *tls_; }
  const FetchTimeouts& timeouts() const override { return timeouts_; }

 private:
  std::shared_ptr<const WebTlsContext> tls_;
  FetchTimeouts timeouts_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<std::string>>> names_;
  mutable std::map<std::string, int> counts_;
  std::vector<std::string> allowed_;
};

}  // namespace kestrane::testing
