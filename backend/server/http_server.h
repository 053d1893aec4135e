#pragma once
// The threaded HTTP server: one I/O thread reads every request asynchronously (Boost.Beast on
// an io_context), its head and then a body of the declared length, and only a whole request
// runs on a thread of its own, as the connection's only one; responses are HTTP/1.0 and the
// connection closes after them. A connection still sending its request costs no thread, so
// idle sockets and trickled bodies cannot starve the requests that do arrive; nor does one
// that is slow to read its answer: what the socket does not take at once is written from the
// I/O thread once the handler is done. Slow or hostile clients are bounded by one deadline for
// head and body and one for the answer, caps on the header and body sizes, a cap on
// connections still sending their request, on the memory their bodies hold and on the memory
// of answers still being written (the oldest is dropped for a new one) and a cap on requests
// being handled, with a few slots beyond it kept for the requests the configuration names.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;  // raw, as sent (no percent-decoding)
  int version = 11;    // 10 or 11
  std::string request_line;
  std::vector<HttpHeader> headers;  // in arrival order

  // First occurrence, name compared without letter case; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpServerConfig {
  std::string host = "127.0.0.1";
  long long port = 8765;
  std::string server_header = "BrindleWeb/1.0 ";
  std::set<std::string> methods = {"GET", "POST", "DELETE"};
  // Requests being handled at once; beyond it a complete request gets 503...
  size_t max_connections = 512;
  // ...unless `reserved_for` accepts it and fewer than this many more are being handled.
  size_t reserved_connections = 8;
  // Called on the I/O thread, so it must be quick; none: no request uses the reserve.
  std::function<bool(const HttpRequest&)> reserved_for;
  // Connections still sending their request; a new one beyond it drops the oldest.
  size_t max_pending_requests = 4096;
  size_t header_limit = 64 * 1024;
  // A body declared longer is handed over unread, for the route to refuse on its length.
  size_t max_body_bytes = 8388608;
  // Memory the bodies of connections still sending their request hold; beyond it the oldest
  // go.
  size_t max_pending_body_bytes = 256 * 1024 * 1024;
  // The whole request, head and body, must arrive within it from accept...
  std::chrono::milliseconds head_timeout{10000};
  // ...or, for a longer body, within the time it takes at this many bytes a second.
  size_t min_body_rate = 64 * 1024;
  // An answer must be taken by the client within it (each write of a streamed one)...
  std::chrono::milliseconds write_timeout{60000};
  // ...or, for a longer answer left to the I/O thread, the time it takes at this rate.
  size_t min_write_rate = 64 * 1024;
  // Memory held by answers left to the I/O thread; beyond it the oldest are dropped.
  size_t max_pending_write_bytes = 256 * 1024 * 1024;
  int listen_backlog = 1024;
};

// A request as the server's reader left it, handed to the request's thread.
struct ReceivedRequest {
  HttpRequest request;
  // The body: all of a declared length up to max_body_bytes (less only when the client shut
  // its side early); for a longer one, only bytes that came with the head.
  std::string body;
  // Non-zero when the head could not be read: the error answer still to be sent.
  int error_status = 0;
  std::string error_message;
  std::string error_log;
};

// Takes over the bytes of an answer the client has not taken yet when its handler is done.
class HttpAnswerQueue;

// One accepted connection with its one request. Only the request thread touches it.
class HttpConnection {
 public:
  // Without `answers` the request thread writes the whole answer itself.
  HttpConnection(int fd, std::shared_ptr<const HttpServerConfig> config,
                 std::shared_ptr<HttpAnswerQueue> answers = nullptr);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const HttpRequest& request() const { return request_; }

  // Up to `length` body bytes, from those the reader took in before the request was handed
  // over; never waits.
  std::string read_body(size_t length);

  // Status line plus the Server and Date headers; logs the request line with the status.
  void send_response(int status);
  void send_header(std::string_view name, std::string_view value);
  // Sends the buffered head and `body` as far as the socket takes them now; the rest goes
  // before anything written later, or from the I/O thread once the handler is done. False
  // when the client is gone.
  bool end_headers(std::string body = {});
  // Waits until the bytes are sent. False when the client is gone; never throws for a
  // vanished client.
  bool write(std::string_view bytes);
  bool client_gone() const { return client_gone_; }
  // False once the client has closed its side of the connection (or the socket failed);
  // looks without reading. A request's body has been read by then, so a client that is
  // still there sends nothing more. Lets a long answer notice a closed tab before a write
  // happens to fail.
  bool peer_open();

  // A complete JSON answer: status, the hardening headers and the body, as end_headers sends.
  bool send_json(int status, std::string body);

  // Internal: takes over the request the server read; false when the request has been
  // answered with an error already.
  bool begin(ReceivedRequest received);
  // Ends the exchange; `release_slot` runs before the client can see the answer end, so a
  // client that asks again at once finds the slot free.
  void finish(const std::function<void()>& release_slot);
  int status_sent() const { return status_; }

 private:
  bool send_all(std::string_view bytes);
  // Sends the answer end_headers kept, waiting for room up to the write timeout or not at
  // all; false when the client is gone.
  bool send_kept(bool wait);
  void send_error_json(int status, std::string_view message, std::string_view log_detail);

  int fd_;
  std::shared_ptr<const HttpServerConfig> config_;
  std::shared_ptr<HttpAnswerQueue> answers_;
  HttpRequest request_;
  std::string body_;  // what read_body has not handed out yet
  std::string head_;
  // The answer end_headers was given, until it is sent: its head, then its body, from
  // `kept_sent_` bytes in.
  std::string kept_head_;
  std::string kept_body_;
  size_t kept_sent_ = 0;
  int status_ = 0;
  bool client_gone_ = false;
};

using HttpRequestHandler = std::function<void(HttpConnection&)>;

// How many ports above, then below, a port in use free_port_near tries.
inline constexpr long long FREE_PORT_TRIES = 20;

// The first port after `port` (else before it, among FREE_PORT_TRIES each way) that `host`
// could listen on when it was tried; nothing when none could.
std::optional<long long> free_port_near(const std::string& host, long long port) noexcept;

class HttpServer {
 public:
  enum class ServeResult { SHUTDOWN, INTERRUPTED };

  // Resolves, binds and listens at once; throws std::system_error when it cannot.
  HttpServer(HttpServerConfig config, HttpRequestHandler handler);
  // Closes the socket and drops connections still sending their request or taking their
  // answer. Request threads keep what they use alive and are not waited for.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts until shutdown() or SIGINT (after install_interrupt_handler()); notices either
  // within `poll_interval`.
  ServeResult serve_forever(
      std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100));
  // Asks the serve loop to stop and waits until it has; a request made before the loop
  // starts ends the loop as soon as it starts.
  void shutdown();
  // Closes the listening socket (idempotent).
  void server_close();

  uint16_t bound_port() const { return bound_port_; }
  bool bound_to_loopback() const { return loopback_; }
  // Requests being handled (read whole, answer not finished).
  size_t active_connections() const { return active_->load(); }
  const HttpServerConfig& config() const { return *config_; }

  // SIGINT then ends serve_forever() with INTERRUPTED instead of killing the process.
  static void install_interrupt_handler();

 private:
  class RequestReader;

  std::shared_ptr<const HttpServerConfig> config_;
  std::shared_ptr<const HttpRequestHandler> handler_;
  int listen_fd_ = -1;  // until the request reader takes it over
  int wake_pipe_[2] = {-1, -1};
  uint16_t bound_port_ = 0;
  bool loopback_ = false;
  std::atomic<bool> shutdown_request_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool is_shut_down_ = false;
  std::shared_ptr<std::atomic<size_t>> active_;
  std::unique_ptr<RequestReader> reader_;
};

// Raises this process's soft limit on open files to its hard limit, so thousands of idle
// connections do not run it out of descriptors; false when the limit could not be changed.
bool raise_open_file_limit();

// "[17/Dec/2026 18:18:53] <message>" on standard error, one write per line; bytes outside
// printable ASCII (control characters included) are written as \xNN escapes.
void log_server_message(std::string_view message);
std::string escape_log_text(std::string_view text);

// "Thu, 17 Dec 2026 18:18:53 GMT" for the current time.
std::string http_date_now();

}  // namespace kestrane
