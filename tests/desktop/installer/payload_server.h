#pragma once
// A loopback HTTPS server for "models.test" that serves payload archives, with scripted
// faults per request: cut connections, ignored ranges, 404s, overlong bodies without a
// length and slow trickles. curl reaches it through curlArguments() (--resolve, --cacert),
// so payload URLs keep their public host name.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fetch/test_http_server.h"
#include "tests/support/fetch/test_pki.h"
#include "tests/support/patience.h"

namespace kestrane::testing {

enum class Serve {
  normal,       // 200, or 206 for "Range: bytes=N-"
  cutAfter,     // announces the whole body, sends `cutBytes` and closes
  ignoreRange,  // always 200 with the whole body
  notFound,     // 404
  overlong,     // 200 without Content-Length, the body and then more, until the peer goes
  trickle,      // sends `cutBytes`, then holds the connection until the peer goes
};

class PayloadServer {
 public:
  PayloadServer()
      : identity_(pki_.issue({"models.test"})),
        server_(
            "127.0.0.1",
            [this](const TestRequest& request, TestConnection& connection) {
              handle(request, connection);
            },
            &identity_) {}

  void put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[path] = std::move(body);
  }
  // Faults for the next requests, in order; then normal service.
  void script(std::vector<Serve> modes, size_t cutBytes = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_.assign(modes.begin(), modes.end());
    cutBytes_ = cutBytes;
  }
  std::string url(const std::string& path) const {
    return "https://models.test:" + std::to_string(server_.port()) + path;
  }
  std::vector<std::string> curlArguments() const {
    return {"--resolve", "models.test:" + std::to_string(server_.port()) + ":127.0.0.1", "--cacert",
            pki_.ca_file()};
  }
  // The certificate authority of the server's certificate.
  std::string caFile() const { return pki_.ca_file(); }
  std::vector<TestRequest> requests() const { return server_.requests(); }
  // Waits until `count` trickling responses in all have sent their first bytes (false after
  // PATIENCE).
  bool waitTrickling(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [this, count] { return trickling_ >= count; });
  }
  TestHttpServer& server() { return server_; }

 private:
  void handle(const TestRequest& request, TestConnection& connection) {
    Serve mode = Serve::normal;
    std::string body;
    size_t cut = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!modes_.empty()) {
        mode = modes_.front();
        modes_.pop_front();
      }
      auto found = bodies_.find(request.target);
      if (found == bodies_.end())
        mode = Serve::notFound;
      else
        body = found->second;
      cut = cutBytes_;
    }
    if (mode == Serve::notFound) {
      connection.write(http_response(404, "Not Found", {}, "no such payload"));
      return;
    }
    size_t from = 0;
    std::string range = request.header("Range");
    if (mode != Serve::ignoreRange && range.rfind("bytes=", 0) == 0)
      from = std::stoull(range.substr(6));
    if (mode == Serve::overlong) {
      connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      while (connection.write(body)) connection.hold(std::chrono::milliseconds(5));
      return;
    }
    std::string rest = from < body.size() ? body.substr(from) : "";
    std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                      "/" + std::to_string(body.size()) + "\r\n"
                                : "HTTP/1.1 200 OK\r\n";
    head += "Content-Length: " + std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n";
    if (mode == Serve::cutAfter || mode == Serve::trickle) {
      connection.write(head + rest.substr(0, cut));
      if (mode == Serve::trickle) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++trickling_;
        }
        changed_.notify_all();
        connection.hold(std::chrono::seconds(60));
      }
      return;
    }
    connection.write(head + rest);
  }

  TestPki pki_;
  TlsIdentity identity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> bodies_;
  std::deque<Serve> modes_;
  size_t cutBytes_ = 0;
  int trickling_ = 0;
  TestHttpServer server_;  // last: stopped first, while the rest still exists
};

}  // namespace kestrane::testing
