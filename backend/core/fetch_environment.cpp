#include "backend/core/fetch_environment.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/core/fetch_errors.h"
#include "backend/core/public_address.h"

namespace kestrane {

WebTlsContext::~WebTlsContext() { X509_STORE_free(store_); }

std::shared_ptr<const WebTlsContext> verified_web_tls_context(const std::string& ca_file) {
  std::FILE* file = std::fopen(ca_file.c_str(), "rb");
  if (file == nullptr) {
    int error = errno;
    throw FileNotFoundError("[Errno " + std::to_string(error) + "] " + std::strerror(error) +
                            ": '" + ca_file + "'");
  }
  std::shared_ptr<WebTlsContext> context(new WebTlsContext());
  context->ca_file_ = ca_file;
  context->store_ = X509_STORE_new();
  if (context->store_ == nullptr) {
    std::fclose(file);
    throw std::bad_alloc();
  }
  int loaded = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(context->store_, cert) == 1) ++loaded;
    X509_free(cert);
  }
  std::fclose(file);
  // Reading stops at the end of the file with a "no start line" error; anything else
  // before a single certificate was read means the bundle is damaged.
  ERR_clear_error();
  if (loaded == 0)
    throw SSLError("[X509: NO_CERTIFICATE_OR_CRL_FOUND] no certificate or crl found");
  X509_STORE_set_flags(context->store_, X509_V_FLAG_TRUSTED_FIRST);
  context->verify_peer_ = true;
  context->verify_host_ = true;
  if (!context->verify_host_ || !context->verify_peer_) {
    throw RuntimeError("Verified public-web TLS context could not be created");
  }
  return context;
}

FetchEnvironment::~FetchEnvironment() = default;

SystemFetchEnvironment::SystemFetchEnvironment(std::shared_ptr<const WebTlsContext> tls,
                                               FetchTimeouts timeouts)
    : tls_(std::move(tls)), timeouts_(timeouts) {
  if (!tls_) throw RuntimeError("Verified public-web TLS context could not be created");
}

namespace {

constexpr auto LOOKUP_POLL = std::chrono::milliseconds(50);

// Lookup threads now running in the process; each gives its place back as its last act.
std::atomic<int> lookup_threads{0};

bool take_lookup_thread() {
  int running = lookup_threads.load(std::memory_order_relaxed);
  while (running < MAX_LOOKUP_THREADS) {
    if (lookup_threads.compare_exchange_weak(running, running + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void give_back_lookup_thread() { lookup_threads.fetch_sub(1, std::memory_order_relaxed); }

// One getaddrinfo call, shared by its lookup thread and the caller waiting for it: whichever
// lets go last frees it, so a caller that stopped waiting leaves nothing the thread could
// touch after it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int rc = 0;
  int system_error = 0;  // errno when rc is EAI_SYSTEM
  std::vector<ResolvedAnswer> answers;
};

std::vector<ResolvedAnswer> answers_of(const addrinfo* list) {
  std::vector<ResolvedAnswer> answers;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    ResolvedAnswer answer;
    answer.family = entry->ai_family;
    answer.socktype = entry->ai_socktype;
    answer.protocol = entry->ai_protocol;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addr != nullptr) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      answer.flowinfo = ntohl(in6->sin6_flowinfo);
      answer.scope_id = in6->sin6_scope_id;
    }
    answer.address = text;
    answers.push_back(std::move(answer));
  }
  return answers;
}

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                const std::string& service) noexcept {
  pthread_setname_np(pthread_self(), "name lookup");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  hints.ai_flags = 0;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  int system_error = rc == EAI_SYSTEM ? errno : 0;
  std::vector<ResolvedAnswer> answers;
  if (rc == 0) {
    try {
      answers = answers_of(list);
    } catch (const std::bad_alloc&) {
      rc = EAI_MEMORY;
    }
    freeaddrinfo(list);
  }
  {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->rc = rc;
    lookup->system_error = system_error;
    lookup->answers = std::move(answers);
    lookup->done = true;
    lookup->finished.notify_all();
  }
  give_back_lookup_thread();
}

}  // namespace

std::vector<ResolvedAnswer> SystemFetchEnvironment::resolve(
    const std::string& host, int port, const StopRequested& stop_requested) const {
  // getaddrinfo reads a C string: a NUL would have it look up a shorter name.
  if (host.find('\0') != std::string::npos) throw GaiError(EAI_NONAME, gai_strerror(EAI_NONAME));
  if (stop_requested && stop_requested()) throw TransferStopped();
  // An address needs no name server: it is read here, and a pool full of lookups waiting on
  // a silent one never holds it up.
  const std::string service = std::to_string(port);
  {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == 0) {
      std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
      return answers_of(list);
    }
    if (rc != EAI_NONAME) {
      if (rc == EAI_SYSTEM) {
        int error = errno;
        throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error));
      }
      throw GaiError(rc, gai_strerror(rc));
    }
  }
  // A name server that never answers would otherwise keep a thread per given-up lookup
  // for as long as the resolver's own time-outs last.
  if (!take_lookup_thread()) throw NameLookupsBusy();
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
    std::thread(run_lookup, lookup, host, service).detach();
  } catch (const std::system_error& error) {
    give_back_lookup_thread();
    throw OSError("[Errno " + std::to_string(error.code().value()) + "] " +
                  std::strerror(error.code().value()));
  } catch (...) {
    give_back_lookup_thread();
    throw;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!stop_requested) {
    lookup->finished.wait(lock, [&] { return lookup->done; });
  } else {
    while (!lookup->finished.wait_for(lock, LOOKUP_POLL, [&] { return lookup->done; })) {
      // The stop is asked without the lock: it may take as long as it likes.
      lock.unlock();
      if (stop_requested()) throw TransferStopped();
      lock.lock();
    }
  }
  if (lookup->rc != 0) {
    if (lookup->rc == EAI_SYSTEM) {
      int error = lookup->system_error;
      throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error));
    }
    throw GaiError(lookup->rc, gai_strerror(lookup->rc));
  }
  return std::move(lookup->answers);
}

bool SystemFetchEnvironment::address_allowed(std::string_view address) const {
  return is_globally_routable_address(address);
}

std::shared_ptr<const FetchEnvironment> system_fetch_environment() {
  static std::mutex mutex;
  static std::shared_ptr<const FetchEnvironment> environment;
  std::lock_guard<std::mutex> lock(mutex);
  if (!environment) {
    environment =
        std::make_shared<SystemFetchEnvironment>(verified_web_tls_context(DEFAULT_CA_BUNDLE));
  }
  return environment;
}

}  // namespace kestrane
