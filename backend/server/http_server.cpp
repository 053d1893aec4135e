#include "backend/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "backend/common/ascii.h"
#include "backend/common/clock.h"
#include "backend/core/url_parts.h"
#include "backend/server/refusal_tally.h"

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

void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Drain what the client already sent, so closing does not reset the connection and
  // discard the answer on its side.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  ::close(fd);
}

// 503 without a thread: the answer is small enough for a fresh socket's send buffer.
void refuse_busy(int fd, const HttpServerConfig& config) {
  std::string body = json_error_body("Too many connections");
  std::string answer = "HTTP/1.0 503 " + reason_phrase(503) +
                       "\r\nServer: " + config.server_header + "\r\nDate: " + http_date_now() +
                       "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body;
  [[maybe_unused]] ssize_t ignored =
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close_gracefully(fd);
}

// What a failed head read becomes: an error answer, or (when the client went away, stalled
// or was dropped) nothing at all.
void classify_head_error(const boost::system::error_code& ec, ReceivedRequest& head) {
  if (ec == http::error::header_limit) {
    head.error_status = 431;
    head.error_message = "Request header fields too large";
    head.error_log = "Request header too large";
  } else if (ec == http::error::bad_content_length) {
    // Only JSON bodies are ever read, so a length that is no number frames no JSON.
    head.error_status = 400;
    head.error_message = "Invalid JSON";
    head.error_log = "Bad request syntax (" + ec.message() + ")";
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
             ec == beast::error::timeout || ec.category() == boost::system::system_category() ||
             ec.category() == net::error::get_misc_category()) {
    head.error_status = 0;
  } else {
    head.error_status = 400;
    head.error_message = "Bad request";
    head.error_log = "Bad request syntax (" + ec.message() + ")";
  }
}

// getaddrinfo's own codes and texts ("Name or service not known"), which are no errno values.
class AddressInfoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

const std::error_category& address_info_category() {
  static const AddressInfoCategory category;
  return category;
}

// The address to bind: IPv4 first, like a server bound to an IPv4 address family.
net::ip::tcp::endpoint resolve_bind_address(const std::string& host, long long port) {
  const std::string where = "cannot resolve host " + host;
  if (host.find('\0') != std::string::npos) {
    throw std::system_error(EAI_NONAME, address_info_category(), where);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc == EAI_SYSTEM) throw std::system_error(errno, std::generic_category(), where);
  if (rc != 0) throw std::system_error(rc, address_info_category(), where);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::optional<net::ip::tcp::endpoint> chosen;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    net::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    if (!chosen || (entry->ai_family == AF_INET && !chosen->address().is_v4())) chosen = endpoint;
  }
  if (!chosen) throw std::system_error(EAI_NONAME, address_info_category(), where);
  return *chosen;
}

// A listening socket at `endpoint`, or minus the errno of the call that failed.
int listen_at(const net::ip::tcp::endpoint& endpoint, int backlog) {
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, backlog) != 0) {
    const int err = errno;
    close_quietly(fd);
    return -err;
  }
  return fd;
}

}  // namespace

std::optional<long long> free_port_near(const std::string& host, long long port) noexcept {
  try {
    net::ip::tcp::endpoint endpoint = resolve_bind_address(host, port);
    std::vector<long long> candidates;
    for (long long step = 1; step <= FREE_PORT_TRIES; ++step) candidates.push_back(port + step);
    for (long long step = 1; step <= FREE_PORT_TRIES; ++step) candidates.push_back(port - step);
    for (long long candidate : candidates) {
      if (candidate < 1 || candidate > 65535) continue;
      endpoint.port(static_cast<unsigned short>(candidate));
      const int fd = listen_at(endpoint, 1);
      if (fd >= 0) {
        close_quietly(fd);
        return candidate;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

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

// An answer's unsent bytes on their way from a request thread to the I/O thread; the
// connection is closed if they never get there.
struct UnsentAnswer {
  int fd = -1;
  std::string head;
  std::string body;
  size_t sent = 0;  // of head, then body
  UnsentAnswer() = default;
  UnsentAnswer(const UnsentAnswer&) = delete;
  UnsentAnswer& operator=(const UnsentAnswer&) = delete;
  ~UnsentAnswer() { close_quietly(fd); }
};

class HttpAnswerQueue {
 public:
  using Taker = std::function<void(std::unique_ptr<UnsentAnswer>)>;

  // The reader sets a taker while it runs and clears it before it stops, so an answer handed
  // in is either taken or closed here, never left with a stopped reader.
  void set_taker(Taker taker) {
    std::lock_guard<std::mutex> lock(mutex_);
    taker_ = std::move(taker);
  }

  void hand_in(std::unique_ptr<UnsentAnswer> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taker_) taker_(std::move(answer));
  }

 private:
  std::mutex mutex_;
  Taker taker_;
};

HttpConnection::HttpConnection(int fd, std::shared_ptr<const HttpServerConfig> config,
                               std::shared_ptr<HttpAnswerQueue> answers)
    : fd_(fd), config_(std::move(config)), answers_(std::move(answers)) {}

HttpConnection::~HttpConnection() { close_quietly(fd_); }

bool HttpConnection::begin(ReceivedRequest received) {
  request_ = std::move(received.request);
  body_ = std::move(received.body);
  if (received.error_status != 0) {
    send_error_json(received.error_status, received.error_message, received.error_log);
    return false;
  }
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
  std::string body = body_.substr(0, std::min(length, body_.size()));
  body_.erase(0, body.size());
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

bool HttpConnection::end_headers(std::string body) {
  head_.append("\r\n");
  // Whatever an earlier answer left goes first.
  if (!send_kept(true)) {
    head_.clear();
    return false;
  }
  kept_head_ = std::move(head_);
  kept_body_ = std::move(body);
  kept_sent_ = 0;
  head_.clear();
  return send_kept(false);
}

bool HttpConnection::write(std::string_view bytes) { return send_kept(true) && send_all(bytes); }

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

bool HttpConnection::send_json(int status, std::string body) {
  send_response(status);
  send_header("Content-Type", "application/json; charset=utf-8");
  send_header("Content-Length", std::to_string(body.size()));
  send_header("Cache-Control", "no-store");
  send_header("Cross-Origin-Resource-Policy", "same-origin");
  send_header("Referrer-Policy", "no-referrer");
  send_header("X-Content-Type-Options", "nosniff");
  return end_headers(std::move(body));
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

bool HttpConnection::send_kept(bool wait) {
  if (client_gone_) return false;
  const size_t total = kept_head_.size() + kept_body_.size();
  auto deadline = std::chrono::steady_clock::now() + config_->write_timeout;
  while (kept_sent_ < total) {
    iovec parts[2];
    int count = 0;
    if (kept_sent_ < kept_head_.size()) {
      parts[count++] = {kept_head_.data() + kept_sent_, kept_head_.size() - kept_sent_};
    }
    const size_t body_from = kept_sent_ > kept_head_.size() ? kept_sent_ - kept_head_.size() : 0;
    if (body_from < kept_body_.size()) {
      parts[count++] = {kept_body_.data() + body_from, kept_body_.size() - body_from};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      kept_sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return true;
      pollfd pfd{fd_, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, remaining_ms(deadline));
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    }
    client_gone_ = true;
    break;
  }
  kept_head_.clear();
  kept_head_.shrink_to_fit();
  kept_body_.clear();
  kept_body_.shrink_to_fit();
  kept_sent_ = 0;
  return !client_gone_;
}

void HttpConnection::finish(const std::function<void()>& release_slot) {
  if (fd_ < 0) {
    release_slot();
    return;
  }
  if (!client_gone_ && kept_sent_ < kept_head_.size() + kept_body_.size() && answers_) {
    // The rest is written from the I/O thread; this thread and its request slot are free.
    auto answer = std::make_unique<UnsentAnswer>();
    answer->fd = std::exchange(fd_, -1);
    answer->head = std::move(kept_head_);
    answer->body = std::move(kept_body_);
    // What waits for a slow client is the answer itself, not the room it was built in.
    if (answer->body.capacity() - answer->body.size() > answer->body.size() / 4) {
      answer->body.shrink_to_fit();
    }
    answer->sent = kept_sent_;
    release_slot();
    answers_->hand_in(std::move(answer));
    return;
  }
  send_kept(true);
  release_slot();
  close_gracefully(fd_);
  fd_ = -1;
}

// Accepts connections and reads each request, its head and then a body of the declared
// length, on one I/O thread; only a whole request goes to a request thread. Only the public
// calls are made from other threads.
class HttpServer::RequestReader {
 public:
  RequestReader(std::shared_ptr<const HttpServerConfig> config,
                std::shared_ptr<const HttpRequestHandler> handler,
                std::shared_ptr<std::atomic<size_t>> active, net::ip::tcp protocol, int listen_fd)
      : config_(std::move(config)),
        handler_(std::move(handler)),
        active_(std::move(active)),
        answers_(std::make_shared<HttpAnswerQueue>()),
        protocol_(protocol),
        io_(1),
        work_(net::make_work_guard(io_)),
        acceptor_(io_),
        backoff_(io_),
        refusal_timer_(io_) {
    acceptor_.assign(protocol, listen_fd);
    answers_->set_taker([this](std::unique_ptr<UnsentAnswer> answer) {
      net::post(io_, [this, answer = std::shared_ptr<UnsentAnswer>(std::move(answer))] {
        start_writing(*answer);
      });
    });
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      answers_->set_taker(nullptr);
      boost::system::error_code ignored;
      acceptor_.release(ignored);  // the caller still closes it
      throw;
    }
  }

  ~RequestReader() {
    // Answers handed in from now on are closed by the request thread; those posted already
    // go with the io_context.
    answers_->set_taker(nullptr);
    work_.reset();
    io_.stop();
    thread_.join();
    // Requests still arriving and answers still being written are dropped with the
    // io_context that owns their handlers.
    pending_.clear();
    outgoing_.clear();
  }

  // Connections are taken only between these two calls; stopping returns once none will be.
  void start_accepting() {
    on_io_thread([this] {
      accepting_ = true;
      ++generation_;
      accept_ready();
    });
  }
  void stop_accepting() {
    on_io_thread([this] { stop(); });
  }
  void close_listener() {
    on_io_thread([this] {
      stop();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // Refusals still held back are told before the server goes.
      refusal_timer_.cancel();
      if (size_t held = refusals_.take_held(); held > 0) tell_refusals(held);
    });
  }

 private:
  struct Pending {
    explicit Pending(net::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    // Only while the head is read; then let go, so a trickled body holds just its own bytes.
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser{std::in_place};
    std::chrono::steady_clock::time_point accepted;
    ReceivedRequest received;  // its body sized to the room read into, not what arrived
    size_t body_length = 0;    // declared; the body is read until it holds this much
    size_t body_arrived = 0;
    size_t counted = 0;  // memory counted against max_pending_body_bytes
    std::list<Pending*>::iterator place;
    bool listed = false;
  };
  using PendingPtr = std::shared_ptr<Pending>;

  // An answer the client is still taking, written from here.
  struct Outgoing {
    explicit Outgoing(net::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    std::string head;
    std::string body;
    size_t sent = 0;     // of head, then body
    size_t counted = 0;  // memory counted against max_pending_write_bytes
    std::list<Outgoing*>::iterator place;
    bool listed = false;
  };
  using OutgoingPtr = std::shared_ptr<Outgoing>;

  // Runs `work` on the I/O thread and waits for it.
  template <class Work>
  void on_io_thread(Work work) {
    // Shared, so the I/O thread may still be inside set_value() when the wait returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    net::post(io_, [done, &work] {
      work();
      done->set_value();
    });
    finished.wait();
  }

  void stop() {
    accepting_ = false;
    ++generation_;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    backoff_.cancel();
  }

  // Takes every connection waiting now (a burst at a time), then waits for the next one. The
  // reactor reports readiness by edge, so the wait is only armed once accept found none.
  void accept_ready() {
    if (!accepting_ || !acceptor_.is_open()) return;
    const unsigned generation = generation_;
    for (int taken = 0; taken < 64;) {
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        start(fd);
        ++taken;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the connection that has waited longest for its request makes
        // room; with none waiting, try again shortly.
        if (!pending_.empty()) {
          evict_oldest();
          continue;
        }
        backoff_.expires_after(std::chrono::milliseconds(10));
        backoff_.async_wait([this, generation](boost::system::error_code ec) {
          if (!ec && generation == generation_) accept_ready();
        });
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_server_message(std::string("accept failed: ") + std::strerror(errno));
      }
      acceptor_.async_wait(net::ip::tcp::acceptor::wait_read,
                           [this, generation](boost::system::error_code ec) {
                             if (!ec && generation == generation_) accept_ready();
                           });
      return;
    }
    // More may be waiting: let the requests already read move on first.
    net::post(io_, [this, generation] {
      if (generation == generation_) accept_ready();
    });
  }

  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& error) {
        log_server_message(std::string("Exception occurred while reading a request: ") +
                           error.what());
      }
    }
  }

  void start(int fd) {
    auto pending = std::make_shared<Pending>(io_);
    boost::system::error_code ec;
    pending->stream.socket().assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    if (pending_.size() >= std::max<size_t>(1, config_->max_pending_requests)) evict_oldest();
    pending->place = pending_.insert(pending_.end(), pending.get());
    pending->listed = true;
    pending->parser->header_limit(static_cast<std::uint32_t>(config_->header_limit));
    // The parser reads the head only; the body is read below, into the request itself.
    pending->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    pending->accepted = std::chrono::steady_clock::now();
    pending->stream.expires_at(pending->accepted + config_->head_timeout);
    http::async_read_header(pending->stream, pending->buffer, *pending->parser,
                            [this, pending](boost::system::error_code read_error, size_t) {
                              head_read(pending, read_error);
                            });
  }

  void unlist(Pending& pending) {
    if (!pending.listed) return;
    pending_.erase(pending.place);
    pending.listed = false;
    pending_body_bytes_ -= pending.counted;
    pending.counted = 0;
  }

  void evict(Pending& pending) {
    unlist(pending);
    // Its read completes with an error and the socket is closed without an answer.
    pending.stream.close();
  }

  void evict_oldest() {
    if (!pending_.empty()) evict(*pending_.front());
  }

  // Counts what the body holds now, however much of it has arrived.
  void count_body_memory(Pending& pending) {
    const size_t holds = pending.received.body.capacity();
    pending_body_bytes_ += holds;
    pending_body_bytes_ -= pending.counted;
    pending.counted = holds;
    // The oldest bodies make room; connections that hold none are left alone.
    for (auto it = pending_.begin();
         pending_body_bytes_ > config_->max_pending_body_bytes && it != pending_.end();) {
      Pending& candidate = **it++;
      if (candidate.counted > 0) evict(candidate);
    }
  }

  void head_read(const PendingPtr& pending, boost::system::error_code ec) {
    // Timed out (the stream closed the socket) or dropped for a newer connection.
    if (!pending->stream.socket().is_open()) {
      unlist(*pending);
      return;
    }
    ReceivedRequest& received = pending->received;
    if (ec) {
      classify_head_error(ec, received);
      if (received.error_status == 0) {
        drop(*pending);
      } else {
        finish(*pending);
      }
      return;
    }
    const auto& fields = pending->parser->get();
    received.request.method = std::string(fields.method_string());
    received.request.target = std::string(fields.target());
    received.request.version = static_cast<int>(fields.version());
    received.request.request_line = received.request.method + " " + received.request.target +
                                    " HTTP/" + std::to_string(received.request.version / 10) + "." +
                                    std::to_string(received.request.version % 10);
    for (const auto& field : fields) {
      received.request.headers.push_back(
          {std::string(field.name_string()), std::string(field.value())});
    }
    auto declared = pending->parser->content_length();
    auto early = pending->buffer.data();
    received.body.assign(static_cast<const char*>(early.data()), early.size());
    pending->parser.reset();
    pending->buffer = beast::flat_buffer();
    if (!declared || *declared == 0 || *declared > config_->max_body_bytes) {
      finish(*pending);
      return;
    }
    pending->body_length = static_cast<size_t>(*declared);
    pending->body_arrived = std::min(received.body.size(), pending->body_length);
    if (pending->body_arrived == pending->body_length) {
      finish(*pending);
      return;
    }
    // One deadline for the whole request: a long body gets the time its length takes at the
    // slowest rate allowed.
    auto body_time = std::chrono::milliseconds(
        static_cast<long long>(pending->body_length) * 1000 /
        static_cast<long long>(std::max<size_t>(1, config_->min_body_rate)));
    pending->stream.expires_at(pending->accepted + std::max(body_time, config_->head_timeout));
    read_body(pending);
  }

  void read_body(const PendingPtr& pending) {
    std::string& body = pending->received.body;
    const size_t arrived = pending->body_arrived;
    if (arrived == body.size()) {
      // Full: room for as much again as has arrived (a little at first), so a declared
      // length alone takes no memory and a trickle takes little more than it sent.
      body.resize(std::min(pending->body_length, std::max<size_t>(2 * arrived, 1024)));
      count_body_memory(*pending);
      if (!pending->stream.socket().is_open()) return;  // dropped to stay within the cap
    }
    pending->stream.async_read_some(net::buffer(body.data() + arrived, body.size() - arrived),
                                    [this, pending](boost::system::error_code ec, size_t bytes) {
                                      body_read(pending, ec, bytes);
                                    });
  }

  void body_read(const PendingPtr& pending, boost::system::error_code ec, size_t bytes) {
    pending->body_arrived += bytes;
    if (!pending->stream.socket().is_open()) {
      unlist(*pending);
      return;
    }
    if (ec == net::error::eof) {
      // The client shut its side early: nothing more can come, the handler answers what did.
      finish(*pending);
      return;
    }
    if (ec) {
      drop(*pending);
      return;
    }
    if (pending->body_arrived < pending->body_length) {
      read_body(pending);
    } else {
      finish(*pending);
    }
  }

  // Takes the socket out of the reader's hands; -1 when it is already gone.
  int release(Pending& pending) {
    unlist(pending);
    pending.stream.expires_never();
    boost::system::error_code release_error;
    int fd = pending.stream.socket().release(release_error);
    return release_error ? -1 : fd;
  }

  // Closes a connection whose request will not be answered.
  void drop(Pending& pending) {
    if (int fd = release(pending); fd >= 0) close_gracefully(fd);
  }

  // Hands the request over (or its error answer, still to be sent).
  void finish(Pending& pending) {
    if (pending.body_length > 0) pending.received.body.resize(pending.body_arrived);
    if (int fd = release(pending); fd >= 0) hand_over(fd, std::move(pending.received));
  }

  // A request the configuration keeps spare slots for, when the others are all taken.
  bool may_use_reserve(const ReceivedRequest& received) const {
    if (received.error_status != 0 || !config_->reserved_for) return false;
    try {
      return config_->reserved_for(received.request);
    } catch (...) {
      return false;
    }
  }

  void hand_over(int fd, ReceivedRequest received) {
    // Only this thread adds to the count, so it cannot pass a limit between look and add.
    const size_t active = active_->load();
    if (active >= config_->max_connections &&
        (active >= config_->max_connections + config_->reserved_connections ||
         !may_use_reserve(received))) {
      // Logged before the answer goes, so a client that has it finds the line written.
      note_refusal(received.request.request_line);
      refuse_busy(fd, *config_);
      return;
    }
    active_->fetch_add(1);
    try {
      std::thread([fd, received = std::move(received), config = config_, handler = handler_,
                   active = active_, answers = answers_]() mutable {
        bool released = false;
        auto release_slot = [&] {
          if (!std::exchange(released, true)) active->fetch_sub(1);
        };
        try {
          HttpConnection connection(fd, config, answers);
          if (connection.begin(std::move(received))) {
            try {
              (*handler)(connection);
            } catch (const std::exception& error) {
              log_server_message(std::string("Exception occurred during processing of request: ") +
                                 error.what());
            } catch (...) {
              log_server_message("Exception occurred during processing of request");
            }
          }
          connection.finish(release_slot);
        } catch (...) {
        }
        release_slot();
      }).detach();
    } catch (const std::system_error&) {
      active_->fetch_sub(1);
      ::close(fd);
      log_server_message("could not start a request thread");
    }
  }

  // One console line for a refusal, at most one an interval under a flood: the refusals in
  // between are held and told with their count, at the next one after the interval or when
  // the timer finds them due.
  void note_refusal(const std::string& request_line) {
    latest_refused_ = request_line;
    if (size_t count = refusals_.refused(current_clock().monotonic_ms()); count > 0) {
      tell_refusals(count);
    } else {
      arm_refusal_timer();
    }
  }

  void tell_refusals(size_t count) {
    std::string line = "\"" + latest_refused_ + "\" 503 - too many requests being handled";
    if (count > 1) line += "; " + std::to_string(count) + " refused since the last such line";
    log_server_message(line);
  }

  void arm_refusal_timer() {
    if (refusal_timer_armed_ || refusals_.held() == 0) return;
    refusal_timer_armed_ = true;
    const double wait = refusals_.wait_ms(current_clock().monotonic_ms());
    refusal_timer_.expires_after(std::chrono::milliseconds(static_cast<long long>(wait) + 1));
    refusal_timer_.async_wait([this](boost::system::error_code ec) {
      refusal_timer_armed_ = false;
      if (ec) return;
      if (size_t count = refusals_.due(current_clock().monotonic_ms()); count > 0) {
        tell_refusals(count);
      } else {
        arm_refusal_timer();
      }
    });
  }

  // An answer a request thread left: written under a deadline its length stretches, its
  // memory counted, the oldest such answers dropped for it beyond the cap.
  void start_writing(UnsentAnswer& answer) {
    auto out = std::make_shared<Outgoing>(io_);
    boost::system::error_code ec;
    out->stream.socket().assign(protocol_, answer.fd, ec);
    if (ec) return;  // the answer closes its descriptor
    answer.fd = -1;
    out->head = std::move(answer.head);
    out->body = std::move(answer.body);
    out->sent = answer.sent;
    // Cut off, not closed, when dropped or out of time: what the socket still holds is let go
    // at once rather than sent to a client that is not reading.
    out->stream.socket().set_option(net::socket_base::linger(true, 0), ec);
    const size_t left = out->head.size() + out->body.size() - out->sent;
    auto write_time = std::chrono::milliseconds(
        static_cast<long long>(left) * 1000 /
        static_cast<long long>(std::max<size_t>(1, config_->min_write_rate)));
    out->stream.expires_after(std::max(write_time, config_->write_timeout));
    out->place = outgoing_.insert(outgoing_.end(), out.get());
    out->listed = true;
    out->counted = out->head.capacity() + out->body.capacity();
    outgoing_bytes_ += out->counted;
    for (auto it = outgoing_.begin();
         outgoing_bytes_ > config_->max_pending_write_bytes && *it != out.get();) {
      Outgoing& oldest = **it++;
      unlist(oldest);
      oldest.stream.close();
    }
    std::array<net::const_buffer, 2> rest = {
        net::buffer(out->head) + std::min(out->sent, out->head.size()),
        net::buffer(out->body) + (out->sent > out->head.size() ? out->sent - out->head.size() : 0)};
    net::async_write(out->stream, rest, [this, out](boost::system::error_code write_error, size_t) {
      written(*out, write_error);
    });
  }

  void unlist(Outgoing& out) {
    if (!out.listed) return;
    outgoing_.erase(out.place);
    out.listed = false;
    outgoing_bytes_ -= out.counted;
    out.counted = 0;
  }

  void written(Outgoing& out, boost::system::error_code ec) {
    unlist(out);
    // Dropped, out of time or gone: the stream is closed (or closes with `out`).
    if (ec || !out.stream.socket().is_open()) return;
    out.stream.expires_never();
    boost::system::error_code ignored;
    out.stream.socket().set_option(net::socket_base::linger(false, 0), ignored);
    int fd = out.stream.socket().release(ignored);
    if (!ignored) close_gracefully(fd);
  }

  std::shared_ptr<const HttpServerConfig> config_;
  std::shared_ptr<const HttpRequestHandler> handler_;
  std::shared_ptr<std::atomic<size_t>> active_;
  std::shared_ptr<HttpAnswerQueue> answers_;
  net::ip::tcp protocol_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  net::ip::tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  RefusalTally refusals_;
  std::string latest_refused_;  // the request line of the latest refusal
  net::steady_timer refusal_timer_;
  bool refusal_timer_armed_ = false;
  bool accepting_ = false;
  unsigned generation_ = 0;      // handlers of an earlier start or stop do nothing
  std::list<Pending*> pending_;  // oldest first
  size_t pending_body_bytes_ = 0;
  std::list<Outgoing*> outgoing_;  // oldest first
  size_t outgoing_bytes_ = 0;
  std::thread thread_;
};

HttpServer::HttpServer(HttpServerConfig config, HttpRequestHandler handler)
    : config_(std::make_shared<const HttpServerConfig>(std::move(config))),
      handler_(std::make_shared<const HttpRequestHandler>(std::move(handler))),
      active_(std::make_shared<std::atomic<size_t>>(0)) {
  if (config_->port < 0 || config_->port > 65535) {
    throw std::system_error(EINVAL, std::generic_category(), "port must be 0-65535");
  }
  net::ip::tcp::endpoint endpoint = resolve_bind_address(config_->host, config_->port);
  loopback_ = endpoint.address().is_loopback();
  listen_fd_ = listen_at(endpoint, config_->listen_backlog);
  if (listen_fd_ < 0) {
    throw std::system_error(
        -listen_fd_, std::generic_category(),
        "cannot bind " + host_for_url(config_->host) + ":" + std::to_string(config_->port));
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
  try {
    reader_ = std::make_unique<RequestReader>(config_, handler_, active_, endpoint.protocol(),
                                              listen_fd_);
  } catch (...) {
    server_close();
    close_quietly(wake_pipe_[0]);
    close_quietly(wake_pipe_[1]);
    throw;
  }
  listen_fd_ = -1;  // the reader owns it now
}

HttpServer::~HttpServer() {
  server_close();
  reader_.reset();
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
  // Connections are taken on the I/O thread; this thread only waits for the end.
  if (!shutdown_request_.load()) reader_->start_accepting();
  ServeResult result = ServeResult::SHUTDOWN;
  while (!shutdown_request_.load()) {
    if (interrupt_flag.exchange(false)) {
      result = ServeResult::INTERRUPTED;
      break;
    }
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
    int ready =
        ::poll(fds, interrupt_pipe[0] >= 0 ? 2 : 1, static_cast<int>(poll_interval.count()));
    if (ready <= 0) continue;
    char drain[64];
    if (fds[1].revents & POLLIN) {
      while (::read(interrupt_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
  }
  reader_->stop_accepting();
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
  if (reader_) reader_->close_listener();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

bool raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace kestrane
