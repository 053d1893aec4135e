#pragma once
// TEST ONLY. A fetch environment whose chosen hosts follow a script, one step per lookup (the
// last step for every later one): answer, fail with a resolver code, or keep silent until the
// lookup is stopped. Each step first lets its wait pass on the installed fake clock, so a
// lookup can take seconds of the guard's time at once. Other names, the address test and
// the TLS context are the permissive environment's.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "tests/support/fetch/permissive_fetch_environment.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane::testing {

struct LookupStep {
  enum class Kind { ANSWER, FAIL, SILENT };
  Kind kind = Kind::ANSWER;
  double waited_ms = 0;                // passed on the fake clock before the word
  int code = 0;                        // FAIL: the EAI_ code
  std::vector<std::string> addresses;  // ANSWER
};

LookupStep answered(std::vector<std::string> addresses, double waited_ms = 0);
LookupStep failed(int code, double waited_ms);
// Silent until the lookup is stopped (the guard's deadline); a lookup never stopped gives up
// with EAI_AGAIN after the test's patience.
LookupStep silent(double waited_ms = 0);

class ScriptedResolver final : public FetchEnvironment {
 public:
  ScriptedResolver(std::shared_ptr<PermissiveFetchEnvironment> names, ScopedClockOverride& clock);

  void script(const std::string& host, std::vector<LookupStep> steps);
  // Lookups of `host` so far.
  int lookups(const std::string& host) const;

  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override;
  bool address_allowed(std::string_view address) const override;
  const WebTlsContext& tls() const override { return names_->tls(); }
  const FetchTimeouts& timeouts() const override { return names_->timeouts(); }

 private:
  std::shared_ptr<PermissiveFetchEnvironment> names_;
  ScopedClockOverride& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<LookupStep>> scripts_;
  mutable std::map<std::string, int> lookups_;
};

}  // namespace kestrane::testing
