#pragma once

// What every outgoing request of the core depends on: the verified TLS trust store, the
// name resolver, the address test and the time budgets. Production builds construct only
// the system environment; tests substitute their own through the FetchEnvironment seam.

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// The CA bundle that is the only trust store of outgoing HTTPS.
inline constexpr const char* DEFAULT_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Asked from the waiting thread while a lookup or transfer runs; true ends the wait with
// TransferStopped.
using StopRequested = std::function<bool()>;

// One answer of the name resolver.
struct ResolvedAnswer {
  int family = 0;  // AF_INET or AF_INET6 (anything else is refused by the guard)
  int socktype = 0;
  int protocol = 0;
  std::string address;  // numeric text
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;
};

// Lookup threads that may exist at once in the process, given-up ones included. A request
// gives up at most one (each hop is looked up once, a lookup ends with its request's deadline
// or stop, and a page read that ran out its deadline is not tried again), and a web turn has
// at most six requests under way at once (its search, four page reads and its image search),
// so this leaves room for about ten turns searching at once. Past it a lookup of a name fails
// at once with NameLookupsBusy instead of starting another thread; addresses need none.
inline constexpr int MAX_LOOKUP_THREADS = 64;

struct FetchTimeouts {
  double page_step_seconds = 5.0;       // each blocking step of a page read
  double page_deadline_seconds = 15.0;  // one whole page read, redirects included
  double page_retry_pause_seconds = 0.15;
  double provider_step_seconds = 12.0;
  double provider_deadline_seconds = 60.0;
  double duckduckgo_retry_pause_seconds = 1.5;
};

// The trust anchors of the CA bundle, loaded once and shared read-only by every
// connection, with peer verification and host-name checking required.
class WebTlsContext {
 public:
  ~WebTlsContext();
  WebTlsContext(const WebTlsContext&) = delete;
  WebTlsContext& operator=(const WebTlsContext&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  // Shared store; callers take their own reference (X509_STORE_up_ref) when they keep it.
  X509_STORE* store() const { return store_; }
  bool verify_peer() const { return verify_peer_; }
  bool verify_host() const { return verify_host_; }

 private:
  friend std::shared_ptr<const WebTlsContext> verified_web_tls_context(const std::string& ca_file);
  WebTlsContext() = default;
  std::string ca_file_;
  X509_STORE* store_ = nullptr;
  bool verify_peer_ = false;
  bool verify_host_ = false;
};

// Loads the CA bundle. A missing or unreadable file raises FileNotFoundError, a file
// without certificates SSLError; a context that would not verify peers and host names
// raises RuntimeError "Verified public-web TLS context could not be created".
std::shared_ptr<const WebTlsContext> verified_web_tls_context(const std::string& ca_file);

class FetchEnvironment {
 public:
  virtual ~FetchEnvironment();
  // Every answer for (host, port), both families, stream sockets; a resolver failure
  // raises GaiError. An empty list means no answer. A set `stop_requested` ends the wait
  // with TransferStopped, also while the name server keeps silent.
  virtual std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                              const StopRequested& stop_requested) const = 0;
  // Whether a page read may contact this address.
  virtual bool address_allowed(std::string_view address) const = 0;
  virtual const WebTlsContext& tls() const = 0;
  virtual const FetchTimeouts& timeouts() const = 0;
};

// getaddrinfo, the global-address test and the CA bundle.
class SystemFetchEnvironment final : public FetchEnvironment {
 public:
  explicit SystemFetchEnvironment(std::shared_ptr<const WebTlsContext> tls,
                                  FetchTimeouts timeouts = {});
  // An address literal (any form getaddrinfo reads as numeric) is answered on the calling
  // thread. A name's getaddrinfo runs on a lookup thread of its own, so the caller can stop
  // waiting (checked every 50 ms); a lookup given up on ends by itself later and drops its
  // answer. With MAX_LOOKUP_THREADS such threads already running, raises NameLookupsBusy
  // without starting one.
  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override;
  bool address_allowed(std::string_view address) const override;
  const WebTlsContext& tls() const override { return *tls_; }
  const FetchTimeouts& timeouts() const override { return timeouts_; }

 private:
  std::shared_ptr<const WebTlsContext> tls_;
  FetchTimeouts timeouts_;
};

// The process-wide system environment over DEFAULT_CA_BUNDLE, made on the first call
// (start-up calls it, so a missing bundle stops the backend there). Thread-safe; a failed
// load raises its error and is tried again on the next call.
std::shared_ptr<const FetchEnvironment> system_fetch_environment();

}  // namespace kestrane
