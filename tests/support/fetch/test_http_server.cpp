/*
 * Serves HTTP/1.1 over plain TCP or TLS from threads inside the test process. The constructor
 * binds the socket and starts the accept thread, accept_loop starts one worker per connection, and
 * serve does the handshake, records the request head, runs the handler and closes the socket. A
 * connection carries one request. Workers share atomic counters, mutex_ guards the request and
 * worker lists, and stopping_ ends the accept loop and any hold in progress.
 */
#include "tests/support/fetch/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace kestrane::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Borrows the descriptor and the SSL object: serve creates and frees both, so a Connection must
// not outlive that call. A null ssl_ means plain TCP. total_ refers to the server-wide counter,
// atomic because workers add to it at the same time.
class Connection : public TestConnection {
 public:
  Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping, std::atomic<size_t>& total)
      : fd_(fd), ssl_(ssl), stopping_(stopping), total_(total) {}

  // Loops because one call may take only part of the data; each round drops the part that was
  // taken. An empty view gives true at once. False can come after some bytes have gone out, and
  // those stay counted; it also comes when the peer stops reading and the send timeout set in
  // serve runs out.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long n;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so a chunk is capped at 1 MiB: 2.5 MiB goes out as 1, 1
        // and 0.5 MiB.
        n = SSL_write(ssl_, bytes.data(),
                      static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      written_ += static_cast<size_t>(n);
      total_ += static_cast<size_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void hold(std::chrono::milliseconds limit) override {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping_.load() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 20 ms, so a stop is noticed even while the peer is silent; the
      // destructor joins this thread and would otherwise wait out the whole limit.
      int rc = ::poll(&p, 1, 20);
      if (rc > 0) {
        char buffer[256];
        // Peeking tells a close (0) or a reset from data. Data is then read and dropped, since
        // bytes left in the socket would make every later poll return at once and hide a close
        // behind them.
        long n = ::recv(fd_, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // peer gone
        if (p.revents & (POLLHUP | POLLERR)) return;
        ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);  // discard stray bytes
      }
    }
  }

  size_t bytes_written() const override { return written_; }

  // Reads the request head (up to 2 MiB, for the URL length limit); false when none
  // arrived.
  bool read_head(std::string& head) {
    char buffer[65536];
    size_t from = 0;  // the blank line can only end in what arrived last
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n", from)) == std::string::npos) {
      if (head.size() >= (size_t{2} << 20)) return false;
      long n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                               : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      // Steps back three bytes because the blank line may be split between two reads: with 100
      // bytes held that end in "\r\n\r", the next search starts at 97 and finds it there.
      from = head.size() < 3 ? 0 : head.size() - 3;
      head.append(buffer, static_cast<size_t>(n));
    }
    // Drops what came after the blank line, such as the start of a body that arrived in the same
    // read.
    head.erase(end + 4);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::atomic<size_t>& total_;
  size_t written_ = 0;
};

// Needs a head that read_head accepted: it contains a blank line, so the first search for a line
// end cannot fail.
TestRequest parse_head(const std::string& head) {
  TestRequest request;
  request.head = head;
  size_t end = head.find("\r\n");
  request.request_line = head.substr(0, end);
  size_t sp1 = request.request_line.find(' ');
  size_t sp2 = request.request_line.rfind(' ');
  request.method = request.request_line.substr(0, sp1);
  // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3 and
  // 10, which gives the 6 characters from 4. With fewer than two spaces it stays empty.
  if (sp1 != std::string::npos && sp2 > sp1)
    request.target = request.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = end + 2;
  while (pos < head.size()) {
    size_t line_end = head.find("\r\n", pos);
    if (line_end == std::string::npos || line_end == pos) break;
    std::string line = head.substr(pos, line_end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      size_t first = value.find_first_not_of(' ');
      request.headers.emplace_back(line.substr(0, colon),
                                   first == std::string::npos ? "" : value.substr(first));
    }
    pos = line_end + 2;
  }
  return request;
}

}  // namespace

// Gives an empty string for a missing header as well as for an empty one; has_header tells the two
// apart.
std::string TestRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

bool TestRequest::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return true;
  }
  return false;
}

std::string http_response(int status, const std::string& reason,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  // A Content-Length among the headers, in any letter case, replaces the computed one, so a test
  // can announce a length that differs from the body.
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
    has_length = has_length || lower(name) == "content-length";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

TestHttpServer::TestHttpServer(std::string address, TestHandler handler,
                               const TlsIdentity* identity)
    : address_(std::move(address)), handler_(std::move(handler)) {
  // Applies to the whole process. OpenSSL writes to the socket without MSG_NOSIGNAL, so a TLS peer
  // that has closed would otherwise end the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (identity != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio =
        BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("test server: bad TLS identity");
    }
    // The context holds its own references to the certificate and the key, so these can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    ssl_ctx_ = ctx;
  }
  bool v6 = address_.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads it
  // back for port_.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address_.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address_.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on " + address_ + ": " +
                             std::strerror(errno));
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Started last, because accept_loop and the workers read listen_fd_ and ssl_ctx_ without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The accept thread is joined first, so no worker can be added after the swap. The workers are
// joined without mutex_, which serve needs in order to finish; holding it here would deadlock. The
// socket and the TLS context go last, when no thread uses them.
TestHttpServer::~TestHttpServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  ::close(listen_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestHttpServer::base_url(const std::string& host) const {
  std::string name =
      host.empty() ? (address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_)
                   : host;
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://" + name + ":" +
         std::to_string(port_);
}

std::vector<TestRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// open_ counts from the accept, so before the first one this returns true at once.
bool TestHttpServer::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return closed_.wait_for(lock, limit, [this] { return open_.load() == 0; });
}

void TestHttpServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    int now_open = ++open_;
    int seen = max_concurrent_.load();
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
    // now_open, whichever thread stored it.
    while (now_open > seen && !max_concurrent_.compare_exchange_weak(seen, now_open)) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  // Limits each receive and send to five seconds, so a silent peer cannot block a worker, and the
  // destructor that joins it, for ever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++handshake_failures_;
      ok = false;
    }
    ERR_clear_error();
  }
  if (ok) {
    Connection connection(fd, ssl, stopping_, total_written_);
    std::string head;
    if (connection.read_head(head)) {
      TestRequest request = parse_head(head);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so the request is already in requests() when the
        // client gets its answer.
        requests_.push_back(request);
      }
      // An exception leaving a thread's function would call std::terminate; caught here, it ends
      // only this connection.
      try {
        handler_(request, connection);
      } catch (...) {
      }
    }
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lowered under mutex_ so that wait_until_idle cannot miss the wake-up between testing its
    // condition and going to sleep, and after the close so that idle means the sockets are closed.
    --open_;
  }
  closed_.notify_all();
}

}  // namespace kestrane::testing
