#pragma once

// The error kinds of outgoing HTTP: the operating-system family (URL errors, HTTP status
// errors, time-outs and resolver failures are all kinds of it) and the value-error kinds
// of refused page targets and undecodable replies. Callers catch OSError, ValueError and
// RuntimeError to swallow every expected failure of a network read.

#include <netdb.h>

#include <string>

#include "backend/core/typed_errors.h"

namespace kestrane {

class OSError : public TypedError {
 public:
  explicit OSError(const std::string& message) : TypedError("OSError", message) {}

 protected:
  OSError(std::string type_name, const std::string& message)
      : TypedError(std::move(type_name), message) {}
};

// A failure to reach a server or a refused redirect. The message reads
// "<urlopen error REASON>"; reason() is the bare reason.
class URLError : public OSError {
 public:
  explicit URLError(const std::string& reason)
      : OSError("URLError", "<urlopen error " + reason + ">"), reason_(reason) {}
  const std::string& reason() const noexcept { return reason_; }

 protected:
  URLError(std::string type_name, const std::string& message, const std::string& reason)
      : OSError(std::move(type_name), message), reason_(reason) {}

 private:
  std::string reason_;
};

// A final status outside 2xx, or a redirect the client refuses: "HTTP Error 404: Not Found".
class HTTPError : public URLError {
 public:
  HTTPError(int code, const std::string& msg)
      : URLError("HTTPError", "HTTP Error " + std::to_string(code) + ": " + msg, msg),
        code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class TimeoutError : public OSError {
 public:
  explicit TimeoutError(const std::string& message) : OSError("TimeoutError", message) {}
};

// The whole request's deadline passed (its lookups and transfers together): another try
// would wait as long again.
class DeadlineExceeded : public TimeoutError {
 public:
  explicit DeadlineExceeded(const std::string& message) : TimeoutError(message) {}
};

// The deadline passed while the name server was still asked about `host` (a redirect's
// destination included). The lookup had waited `waited_ms` of the read's `read_ms` so far:
// a lookup that waited most of it is the host's silence, a short one the read's own slowness.
class LookupDeadlineExceeded : public DeadlineExceeded {
 public:
  LookupDeadlineExceeded(std::string host, const std::string& message, double waited_ms,
                         double read_ms)
      : DeadlineExceeded(message),
        host_(std::move(host)),
        waited_ms_(waited_ms),
        read_ms_(read_ms) {}
  const std::string& host() const noexcept { return host_; }
  double waited_ms() const noexcept { return waited_ms_; }
  double read_ms() const noexcept { return read_ms_; }

 private:
  std::string host_;
  double waited_ms_;
  double read_ms_;
};

// A TLS set-up failure outside a connection (an unreadable CA bundle, say).
class SSLError : public OSError {
 public:
  explicit SSLError(const std::string& message) : OSError("SSLError", message) {}
};

// A failure of the name resolver itself: "[Errno -2] Name or service not known". The guard
// notes how long its lookup waited for that word (0 when nobody measured it).
class GaiError : public OSError {
 public:
  GaiError(int code, const std::string& text, double waited_ms = 0.0)
      : OSError("gaierror", "[Errno " + std::to_string(code) + "] " + text),
        code_(code),
        waited_ms_(waited_ms) {}
  int code() const noexcept { return code_; }
  double waited_ms() const noexcept { return waited_ms_; }
  void set_waited_ms(double waited_ms) noexcept { waited_ms_ = waited_ms; }

 private:
  int code_;
  double waited_ms_;
};

inline constexpr const char* NAME_LOOKUPS_BUSY_TEXT =
    "too many name lookups are waiting on the name server";

// No lookup thread was free: too many lookups already wait on a name server that keeps
// silent. A resolver failure like any other ("[Errno -3] too many name lookups...").
class NameLookupsBusy : public GaiError {
 public:
  NameLookupsBusy() : GaiError(EAI_AGAIN, NAME_LOOKUPS_BUSY_TEXT) {}
};

// A redirect refused because the name lookup of its destination failed: a URLError like any
// refused redirect, which keeps the destination and the resolver's error so that a caller
// can tell a host the resolver gave up on.
class RedirectLookupFailed : public URLError {
 public:
  RedirectLookupFailed(const std::string& reason, std::string destination, const GaiError& lookup)
      : URLError(reason),
        destination_(std::move(destination)),
        lookup_code_(lookup.code()),
        lookup_waited_ms_(lookup.waited_ms()),
        lookups_busy_(dynamic_cast<const NameLookupsBusy*>(&lookup) != nullptr) {}
  const std::string& destination() const noexcept { return destination_; }
  int lookup_code() const noexcept { return lookup_code_; }
  double lookup_waited_ms() const noexcept { return lookup_waited_ms_; }
  // No lookup thread was free (NameLookupsBusy): nothing is known of the destination.
  bool lookups_busy() const noexcept { return lookups_busy_; }

 private:
  std::string destination_;
  int lookup_code_;
  double lookup_waited_ms_;
  bool lookups_busy_;
};

// A transfer ended because its caller asked it to stop. Not an OSError: a stop is the
// caller's own choice, never a network failure to swallow or retry.
class TransferStopped : public TypedError {
 public:
  explicit TransferStopped(const std::string& message = "the request was stopped")
      : TypedError("TransferStopped", message) {}
};

// A page URL or its resolved target that may not be read.
class PageFetchTargetRejected : public ValueError {
 public:
  explicit PageFetchTargetRejected(const std::string& message)
      : ValueError("PageFetchTargetRejected", message) {}
};

class UnicodeDecodeError : public ValueError {
 public:
  explicit UnicodeDecodeError(const std::string& message)
      : ValueError("UnicodeDecodeError", message) {}
};

class JSONDecodeError : public ValueError {
 public:
  explicit JSONDecodeError(const std::string& message) : ValueError("JSONDecodeError", message) {}
};

}  // namespace kestrane
