#pragma once

// The hosts whose name lookups failed for good during one web turn, on the lookup's own word:
// the resolver said there is no such host, gave up after waiting out its own time-outs, or
// kept silent for most of a read until the deadline cut it. Another read of such a host would
// wait as long again or hear the same answer, so the turn's later reads of it, and every
// redirect into it, fail at once with the error the first one ended in. A quick temporary
// failure (a name server's SERVFAIL) and a lookup the deadline cut because the read spent its
// time elsewhere say nothing lasting about the host. One instance per turn, shared by its
// parallel page reads. The read keeps it: the guard at every hop (HopRules), a read without
// hops of its own around the whole read (read_without_hops); the callers only hand it over.

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrane {

// An EAI_AGAIN after at least this long is a resolver that waited out its own time-outs;
// sooner, a name server that answered with a temporary failure.
inline constexpr double RESOLVER_GAVE_UP_MS = 1000.0;
// A lookup the deadline cut is the host's silence when it took more than this share of the
// read's time.
inline constexpr double SILENT_LOOKUP_SHARE = 0.5;

class FailedLookups {
 public:
  // Raises the error kept for `url`'s host, if any.
  void raise_if_failed(std::string_view url) const;
  // Keeps `error`, raised by a read of `url` (or by a lookup of that hop), when it is a host's
  // own word that its lookup failed for good: the host a LookupDeadlineExceeded names when the
  // lookup waited most of the read, `url`'s own host for a resolver failure (GaiError) that
  // found no such host or gave up after RESOLVER_GAVE_UP_MS, a redirect's destination whose
  // lookup failed so (RedirectLookupFailed). A busy lookup pool (NameLookupsBusy) says nothing
  // about the host. True when a host was named, so the read is not worth another try.
  bool note(std::string_view url, std::exception_ptr error);
  // A read of `url` that has no hops for the record to be asked at (a client or a page
  // fetcher without the guard): a kept host raises its kept error instead of the read, and the
  // read's error is offered to the record on its way out.
  std::string read_without_hops(std::string_view url, const std::function<std::string()>& read);

  // Whether `error`, raised by a read of `url`, names a host whose lookup failed for good, as
  // note() judges it; nothing is kept.
  static bool failed_for_good(std::string_view url, const std::exception& error);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::exception_ptr> failed_;
};

}  // namespace kestrane
