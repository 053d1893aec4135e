/*
 * Plays scripted lookups for chosen hosts and passes other hosts on to names_. For a scripted
 * host, resolve picks a step by the host's lookup count, moves the fake clock, then returns
 * addresses, throws, or waits for a stop. The step is copied out under mutex_ and played after the
 * lock is released, so a silent lookup does not hold up others.
 */
#include "tests/support/fetch/scripted_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "backend/core/fetch_errors.h"
#include "tests/support/eventually.h"

namespace kestrane::testing {

LookupStep answered(std::vector<std::string> addresses, double waited_ms) {
  LookupStep step;
  step.waited_ms = waited_ms;
  step.addresses = std::move(addresses);
  return step;
}

LookupStep failed(int code, double waited_ms) {
  LookupStep step;
  step.kind = LookupStep::Kind::FAIL;
  step.waited_ms = waited_ms;
  step.code = code;
  return step;
}

LookupStep silent(double waited_ms) {
  LookupStep step;
  step.kind = LookupStep::Kind::SILENT;
  step.waited_ms = waited_ms;
  return step;
}

ScriptedResolver::ScriptedResolver(std::shared_ptr<PermissiveFetchEnvironment> names,
                                   ScopedClockOverride& clock)
    : names_(std::move(names)), clock_(clock) {}

// Leaves the lookup count as it is, so a script replaced after one lookup continues at its second
// step, if it has one.
void ScriptedResolver::script(const std::string& host, std::vector<LookupStep> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[host] = std::move(steps);
}

int ScriptedResolver::lookups(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lookups_.find(host);
  return found == lookups_.end() ? 0 : found->second;
}

std::vector<ResolvedAnswer> ScriptedResolver::resolve(const std::string& host, int port,
                                                      const StopRequested& stop_requested) const {
  LookupStep step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto script = scripts_.find(host);
    if (script == scripts_.end() || script->second.empty()) {
      // Not counted in lookups_; such a lookup shows in the resolve_count of names_ instead.
      return names_->resolve(host, port, stop_requested);
    }
    const int call = lookups_[host]++;
    step = script->second[std::min<size_t>(call, script->second.size() - 1)];
  }
  // Advanced before the step is played, so a stop_requested that depends on this clock sees the
  // new time when first asked.
  clock_.advance_ms(step.waited_ms);
  switch (step.kind) {
    case LookupStep::Kind::ANSWER: {
      std::vector<ResolvedAnswer> answers;
      for (const std::string& address : step.addresses) {
        ResolvedAnswer answer;
        // A colon occurs in IPv6 literals but not in IPv4 ones, so it is enough to choose the
        // family.
        answer.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
        answer.socktype = SOCK_STREAM;
        answer.protocol = IPPROTO_TCP;
        answer.address = address;
        answers.push_back(std::move(answer));
      }
      return answers;
    }
    case LookupStep::Kind::FAIL:
      throw GaiError(step.code, gai_strerror(step.code));
    case LookupStep::Kind::SILENT:
      break;
  }
  // The stop gives no signal of its own: it is asked, as the real resolver asks it.
  if (eventually([&] { return stop_requested && stop_requested(); })) throw TransferStopped();
  // Reached when no stop came within the real-time limit of eventually, which is also how an empty
  // stop_requested ends.
  throw GaiError(EAI_AGAIN, gai_strerror(EAI_AGAIN));
}

bool ScriptedResolver::address_allowed(std::string_view address) const {
  return names_->address_allowed(address);
}

}  // namespace kestrane::testing
