#pragma once
// A small threaded HTTP/1.1 server on a loopback address for network tests, plain or TLS.
// Each connection runs the test's handler on its own thread; the server counts accepted
// connections and the most that were open at once, and records every request head.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fetch/test_pki.h"

namespace kestrane::testing {

struct TestRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string head;                                          // raw, up to the blank line
  std::string header(const std::string& name) const;         // first, case-insensitive
  bool has_header(const std::string& name) const;
};

class TestConnection {
 public:
  virtual ~TestConnection() = default;
  // False once the peer has gone.
  virtual bool write(std::string_view bytes) = 0;
  // Waits up to `limit` or until the peer closes or the server stops.
  virtual void hold(std::chrono::milliseconds limit) = 0;
  virtual size_t bytes_written() const = 0;
};

using TestHandler = std::function<void(const TestRequest&, TestConnection&)>;

// "HTTP/1.1 <status> <reason>", the headers, Content-Length (unless given) and the body.
std::string http_response(int status, const std::string& reason,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body);

class TestHttpServer {
 public:
  // Listens on `address` (a loopback address such as "127.0.0.1" or "127.0.0.2", or
  // "::1") on a free port. With `identity`, every connection is TLS.
  TestHttpServer(std::string address, TestHandler handler, const TlsIdentity* identity = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "scheme://host:port" with the given host name (the address by default).
  std::string base_url(const std::string& host = "") const;
  int connections() const { return connections_.load(); }
  int max_concurrent() const { return max_concurrent_.load(); }
  int handshake_failures() const { return handshake_failures_.load(); }
  std::vector<TestRequest> requests() const;
  // Waits until every accepted connection has been served and closed on the server's
  // side; false when `limit` passed first.
  bool wait_until_idle(std::chrono::milliseconds limit);
  size_t total_bytes_written() const { return total_written_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  std::string address_;
  TestHandler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> max_concurrent_{0};
  std::atomic<int> handshake_failures_{0};
  std::atomic<size_t> total_written_{0};
  mutable std::mutex mutex_;
  std::condition_variable closed_;  // a connection was closed (under mutex_)
  std::vector<TestRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kestrane::testing
