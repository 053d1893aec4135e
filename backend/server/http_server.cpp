#include "backend/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "backend/common/ascii.h"
#include "backend/common/clock.h"

namespace kestrane {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

std::mutex log_mutex;

int interrupt_pipe[2] = {-1, -1};
std::atomic<bool> interrupt_flag{false};

void on_interrupt(int) {
  interrupt_flag.store(true);
  if (interrupt_pipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(interrupt_pipe[1], &byte, 1);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

const char* SHORT_DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* SHORT_MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string log_timestamp() {
  LocalTime t = local_time(current_clock().now());
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%s/%04d %02d:%02d:%02d", t.day,
                SHORT_MONTHS[(t.month - 1) % 12], t.year, t.hour, t.minute, t.second);
  return text;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// A blocking read stream over a socket whose reads give up at a deadline, so a client that
// sends nothing cannot hold its thread forever.
class DeadlineReadStream {
 public:
  DeadlineReadStream(int fd, std::chrono::milliseconds timeout)
      : fd_(fd), deadline_(std::chrono::steady_clock::now() + timeout) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      return read_into(buffer.data(), buffer.size(), ec);
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  size_t read_into(void* data, size_t size, boost::system::error_code& ec) {
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, remaining_ms(deadline_));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ec = net::error::timed_out;
        return 0;
      }
      if (ready < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

std::string reason_phrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

std::string json_error_body(std::string_view message) {
  // Fixed ASCII messages only, so no escaping is needed.
  return std::string("{\"error\": \"") + std::string(message) + "\"}";
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xf]);
    }
  }
  return out;
}

void log_server_message(std::string_view message) {
  // One line per message whatever a client put in its request line or headers.
  std::string line = "[" + log_timestamp() + "] " + escape_log_text(message) + "\n";
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string http_date_now() {
  std::time_t now = std::chrono::system_clock::to_time_t(current_clock().now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                SHORT_DAYS[utc.tm_wday % 7], utc.tm_mday, SHORT_MONTHS[utc.tm_mon % 12],
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return "";
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

HttpConnection::HttpConnection(int fd, std::shared_ptr<const HttpServerConfig> config)
    : fd_(fd), config_(std::move(config)) {}

HttpConnection::~HttpConnection() { close_quietly(fd_); }

bool HttpConnection::read_request() {
  DeadlineReadStream stream(fd_, config_->read_timeout);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(config_->header_limit));
  // Bodies are read by the routes after their own size checks, never by the parser.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit) {
      send_error_json(431, "Request header fields too large", "Request header too large");
    } else if (ec == http::error::bad_content_length) {
      // Only JSON bodies are ever read, so a length that is no number frames no JSON.
      send_error_json(400, "Invalid JSON", "Bad request syntax (" + ec.message() + ")");
    } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec == net::error::timed_out || ec.category() == boost::system::system_category()) {
      // Nothing (or half a head) arrived: the client went away or stalled.
    } else {
      send_error_json(400, "Bad request", "Bad request syntax (" + ec.message() + ")");
    }
    return false;
  }
  const auto& head = parser.get();
  request_.method = std::string(head.method_string());
  request_.target = std::string(head.target());
  request_.version = static_cast<int>(head.version());
  request_.request_line = request_.method + " " + request_.target + " HTTP/" +
                          std::to_string(request_.version / 10) + "." +
                          std::to_string(request_.version % 10);
  for (const auto& field : head) {
    request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  auto rest = buffer.data();
  pending_body_.assign(static_cast<const char*>(rest.data()), rest.size());
  if (request_.version >= 20) {
    send_error_json(505, "HTTP version not supported", "Invalid HTTP version");
    return false;
  }
  if (config_->methods.count(request_.method) == 0) {
    send_error_json(501, "Unsupported method", "Unsupported method (" + request_.method + ")");
    return false;
  }
  return true;
}

std::string HttpConnection::read_body(size_t length) {
  std::string body;
  size_t from_head = std::min(length, pending_body_.size());
  body.assign(pending_body_, 0, from_head);
  pending_body_.erase(0, from_head);
  DeadlineReadStream stream(fd_, config_->read_timeout);
  body.resize(length);
  size_t total = from_head;
  while (total < length) {
    boost::system::error_code ec;
    size_t n = stream.read_into(body.data() + total, length - total, ec);
    if (ec || n == 0) break;
    total += n;
  }
  body.resize(total);
  return body;
}

void HttpConnection::send_response(int status) {
  status_ = status;
  log_server_message("\"" + request_.request_line + "\" " + std::to_string(status) + " -");
  head_ = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  send_header("Server", config_->server_header);
  send_header("Date", http_date_now());
}

void HttpConnection::send_header(std::string_view name, std::string_view value) {
  head_.append(name);
  head_.append(": ");
  head_.append(value);
  head_.append("\r\n");
}

bool HttpConnection::end_headers(std::string_view body) {
  head_.append("\r\n");
  head_.append(body);
  std::string out;
  out.swap(head_);
  return send_all(out);
}

bool HttpConnection::write(std::string_view bytes) { return send_all(bytes); }

bool HttpConnection::peer_open() {
  if (client_gone_ || fd_ < 0) return false;
  pollfd pfd{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&pfd, 1, 0) <= 0) return true;
  bool closed = (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (!closed && (pfd.revents & POLLIN)) {
    char byte;
    closed = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  if (closed) client_gone_ = true;
  return !closed;
}

bool HttpConnection::send_json(int status, std::string_view body) {
  send_response(status);
  send_header("Content-Type", "application/json; charset=utf-8");
  send_header("Content-Length", std::to_string(body.size()));
  send_header("Cache-Control", "no-store");
  send_header("Cross-Origin-Resource-Policy", "same-origin");
  send_header("Referrer-Policy", "no-referrer");
  send_header("X-Content-Type-Options", "nosniff");
  return end_headers(body);
}

void HttpConnection::send_error_json(int status, std::string_view message,
                                     std::string_view log_detail) {
  log_server_message("code " + std::to_string(status) + ", message " + std::string(log_detail));
  if (request_.request_line.empty()) request_.request_line = "-";
  send_json(status, json_error_body(message));
}

bool HttpConnection::send_all(std::string_view bytes) {
  if (client_gone_) return false;
  auto deadline = std::chrono::steady_clock::now() + config_->write_timeout;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd_, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, remaining_ms(deadline));
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    }
    client_gone_ = true;
    return false;
  }
  return true;
}

void HttpConnection::finish() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Drain what the client already sent, so closing does not reset the connection and
  // discard the answer on its side.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  ::close(fd_);
  fd_ = -1;
}

HttpServer::HttpServer(HttpServerConfig config, HttpRequestHandler handler)
    : config_(std::make_shared<const HttpServerConfig>(std::move(config))),
      handler_(std::make_shared<const HttpRequestHandler>(std::move(handler))),
      active_(std::make_shared<std::atomic<size_t>>(0)) {
  if (config_->port < 0 || config_->port > 65535) {
    throw std::system_error(EINVAL, std::generic_category(), "port must be 0-65535");
  }
  net::io_context io;
  net::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(config_->host, std::to_string(config_->port),
                                  net::ip::tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw std::system_error(ec ? ec.value() : EADDRNOTAVAIL, std::generic_category(),
                            "cannot resolve host " + config_->host);
  }
  // IPv4 first, like a server bound to an IPv4 address family.
  net::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  loopback_ = endpoint.address().is_loopback();
  listen_fd_ = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(listen_fd_, config_->listen_backlog) != 0) {
    int err = errno;
    close_quietly(listen_fd_);
    listen_fd_ = -1;
    throw std::system_error(err, std::generic_category(),
                            "cannot bind " + config_->host + ":" + std::to_string(config_->port));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  bound_port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    server_close();
    throw std::system_error(err, std::generic_category(), "pipe");
  }
}

HttpServer::~HttpServer() {
  server_close();
  close_quietly(wake_pipe_[0]);
  close_quietly(wake_pipe_[1]);
}

void HttpServer::install_interrupt_handler() {
  if (interrupt_pipe[0] < 0 && ::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

HttpServer::ServeResult HttpServer::serve_forever(std::chrono::milliseconds poll_interval) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    is_shut_down_ = false;
  }
  ServeResult result = ServeResult::SHUTDOWN;
  while (!shutdown_request_.load()) {
    if (interrupt_flag.exchange(false)) {
      result = ServeResult::INTERRUPTED;
      break;
    }
    pollfd fds[3] = {
        {listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
    int ready =
        ::poll(fds, interrupt_pipe[0] >= 0 ? 3 : 2, static_cast<int>(poll_interval.count()));
    if (ready <= 0) continue;
    char drain[64];
    if (fds[2].revents & POLLIN) {
      while (::read(interrupt_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if (shutdown_request_.load() || interrupt_flag.load()) continue;
    if (fds[0].revents & POLLIN) accept_one();
  }
  shutdown_request_.store(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    is_shut_down_ = true;
  }
  cv_.notify_all();
  return result;
}

void HttpServer::shutdown() {
  shutdown_request_.store(true);
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return is_shut_down_; });
}

void HttpServer::server_close() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpServer::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (active_->load() >= config_->max_connections) {
    // Refuse without ever blocking the accept loop.
    std::string body = json_error_body("Too many connections");
    std::string answer = "HTTP/1.0 503 " + reason_phrase(503) +
                         "\r\nServer: " + config_->server_header + "\r\nDate: " + http_date_now() +
                         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body;
    [[maybe_unused]] ssize_t ignored =
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  active_->fetch_add(1);
  auto config = config_;
  auto handler = handler_;
  auto active = active_;
  try {
    std::thread([fd, config, handler, active] {
      try {
        HttpConnection connection(fd, config);
        if (connection.read_request()) {
          try {
            (*handler)(connection);
          } catch (const std::exception& error) {
            log_server_message(std::string("Exception occurred during processing of request: ") +
                               error.what());
          } catch (...) {
            log_server_message("Exception occurred during processing of request");
          }
        }
        connection.finish();
      } catch (...) {
      }
      active->fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    active_->fetch_sub(1);
    ::close(fd);
    log_server_message("could not start a request thread");
  }
}

}  // namespace kestrane
