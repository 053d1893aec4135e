#pragma once

// The hosts whose name lookups failed for good during one web turn: the resolver gave up on
// the host (a name server that never answers), said there is no such host, or the read's
// deadline came while it was still asked. Another read of such a host would wait as long
// again or hear the same answer, so the turn's later reads of it fail at once with the error
// the first one ended in. One instance per turn, shared by its parallel page reads.

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrane {

class FailedLookups {
 public:
  // Raises the error kept for `url`'s host, if any.
  void raise_if_failed(std::string_view url) const;
  // Keeps the error being handled, raised by a read of `url`, when it says a host's lookup
  // failed for good: the host a LookupDeadlineExceeded names, `url`'s own host for a resolver
  // failure (GaiError) that gave up or found no such host, or a redirect's destination whose
  // lookup failed so (RedirectLookupFailed). A busy lookup pool (NameLookupsBusy) says
  // nothing about the host. True when a host was named, so the read is not worth another try.
  // Call it only inside the handler that caught `error`.
  bool note(std::string_view url, const std::exception& error);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::exception_ptr> failed_;
};

}  // namespace kestrane
