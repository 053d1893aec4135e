// The request handler over a real in-process server on a free loopback port.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/common/blocking_queue.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/json_io.h"
#include "backend/server/routes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::http_exchange;
using testing::PATIENCE;
using testing::request_text;

// A deadline no patience reaches: what a test sees within one is not that deadline's doing.
constexpr std::chrono::milliseconds BEYOND_PATIENCE = PATIENCE * 10;

const std::string TOKEN(64, 'b');

class WebHandler : public ::testing::Test {
 protected:
  // `config_` and `loopback_bind_` may be changed before.
  void start(const std::string& token = "", const RouteTable* routes = &server_routes()) {
    auto web = dir_.path() / "web";
    std::filesystem::create_directories(web / "sub");
    std::ofstream(web / "index.html") << "<p>index</p>";
    std::ofstream(web / "app.js") << "js";
    std::ofstream(web / "app.JS") << "JS";
    std::ofstream(web / "style.css") << "css";
    std::ofstream(web / "logo.svg") << "<svg/>";
    std::ofstream(dir_.path() / "secret.txt") << "secret";
    std::filesystem::create_symlink(dir_.path() / "secret.txt", web / "out.txt");
    std::filesystem::create_symlink(web / "app.js", web / "alias.js");

    ServerOptions options;
    options.model = "/models/gemma-4-e4b-it-4bit";
    options.warm_model = false;
    options.desktop_token = token;
    context_ = std::make_shared<HandlerContext>();
    context_->state = std::make_shared<AppState>(options, true);
    context_->routes = routes;
    context_->static_dir = web;
    config_.port = 0;
    server_ = std::make_shared<HttpServer>(config_, make_request_handler(context_));
    context_->port = server_->bound_port();
    // Tests bind loopback only; the network-facing rules are reached by saying otherwise.
    context_->loopback_bind = loopback_bind_ && server_->bound_to_loopback();
    port_ = server_->bound_port();
    serving_ = std::thread([this] { server_->serve_forever(); });
  }

  void TearDown() override {
    if (serving_.joinable()) {
      server_->shutdown();
      serving_.join();
    }
  }

  testing::HttpReply send(const std::string& method, const std::string& target,
                          std::vector<std::string> extra = {}, const std::string& body = "") {
    return http_exchange(port_, request_text(method, target, port_, extra, body));
  }

  // True once at most `count` requests are being handled (within the patience).
  bool handlers_down_to(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (server_->active_connections() > count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  testing::TempDir dir_;
  HttpServerConfig config_;
  bool loopback_bind_ = true;
  std::shared_ptr<HandlerContext> context_;
  std::shared_ptr<HttpServer> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

TEST_F(WebHandler, StaticFilesStayInsideTheirFolder) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/?x=1", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/app.js?v=3", 200, "application/javascript; charset=utf-8", "js"},
      {"/app.JS", 200, "application/octet-stream", "JS"},
      {"/style.css", 200, "text/css; charset=utf-8", "css"},
      {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/alias.js", 200, "application/javascript; charset=utf-8", "js"},
      {"//app.js", 200, "", ""},  // an authority, not a path: "/"... falls to the index
      {"/../secret.txt", 404, "", ""},
      {"/a/../../secret.txt", 404, "", ""},
      {"/out.txt", 404, "", ""},
      {"/sub", 404, "", ""},
      {"/sub/", 404, "", ""},
      {"/missing.js", 404, "", ""},
      {"/API/state", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200 && !c.type.empty()) {
      EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "{\"error\": \"Not found\"}") << c.target;
    }
  }
}

TEST_F(WebHandler, AnswersAreHttp10WithHeadersInOrder) {
  start();
  auto page = send("GET", "/", {"Connection: keep-alive"});
  EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(
      page.header_names(),
      (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                "Content-Security-Policy", "Cross-Origin-Resource-Policy",
                                "Referrer-Policy", "X-Content-Type-Options"}));
  EXPECT_EQ(page.header("Server"), "BrindleWeb/1.0 ");
  EXPECT_EQ(page.header("Date").substr(page.header("Date").size() - 4), " GMT");
  auto missing = send("POST", "/api/chat/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header_names(),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                      "Cache-Control", "Cross-Origin-Resource-Policy",
                                      "Referrer-Policy", "X-Content-Type-Options"}));
  EXPECT_EQ(missing.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(send("DELETE", "/api/chats").status, 404);
}

TEST_F(WebHandler, RequestsTheServerCannotReadGetJsonErrors) {
  start();
  struct Case {
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Length: abc\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", 501},
      {"PUT / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    auto reply = http_exchange(port_, c.raw);
    EXPECT_EQ(reply.status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json_loads(reply.body).ok, true) << reply.body;
  }
  EXPECT_EQ(send("GET", "/api/health").status, 200);
}

TEST_F(WebHandler, HealthAndStateReportsKeepTheirKeyOrder) {
  start();
  auto keys_of = [](const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  Json health = json_loads(send("GET", "/api/health").body).value;
  EXPECT_EQ(keys_of(health),
            (std::vector<std::string>{"app", "ok", "pid", "server", "model_label", "model_path",
                                      "auto_web", "search_provider", "search_controller",
                                      "search_pipeline_version", "server_code", "model_status",
                                      "startup_telemetry"}));
  EXPECT_EQ(health["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(health["model_label"], "Gemma 4 E4B 4-bit");
  EXPECT_EQ(health["server_code"]["dirty"], nullptr);
  EXPECT_EQ(health["model_status"]["state"], "idle");
  Json state = json_loads(send("GET", "/api/state").body).value;
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"model_label", "model_path", "auto_web", "temperature",
                                      "top_p", "top_k", "repetition_penalty", "thinking",
                                      "search_controller", "search_pipeline_version", "server_code",
                                      "model_status", "startup_telemetry"}));
}

TEST_F(WebHandler, TokenHeaderSetsTheCookieAndTheCookieAloneAuthorises) {
  start(TOKEN);
  struct Case {
    std::vector<std::string> headers;
    int status;
    bool cookie_set;
  };
  const std::vector<Case> cases = {
      {{"X-Kestrane-Token: " + TOKEN}, 200, true},
      {{"X-Kestrane-Token: " + TOKEN, "Cookie: kestrane_session=wrong"}, 200, true},
      {{"X-Kestrane-Token: wrong", "Cookie: kestrane_session=" + TOKEN}, 200, false},
      {{"Cookie: a=1; kestrane_session=\"" + TOKEN + "\""}, 200, false},
      {{"Cookie: kestrane_session=" + TOKEN + "; kestrane_session=x"}, 403, false},
      {{"Cookie: broken"}, 403, false},
      {{"X-Kestrane-Token: " + std::string(64, 'B')}, 403, false},
      {{}, 403, false},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", "/", c.headers);
    EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "" : c.headers.front());
    EXPECT_EQ(reply.has_header("Set-Cookie"), c.cookie_set);
  }
  // JSON answers never set the cookie; refused POSTs are not read.
  EXPECT_FALSE(send("GET", "/api/state", {"X-Kestrane-Token: " + TOKEN}).has_header("Set-Cookie"));
  EXPECT_EQ(send("POST", "/api/chat", {"Content-Length: 5"}, "{...}").status, 403);
}

RouteTable echo_routes() {
  RouteTable routes;
  routes.add("POST", RouteMatch::EXACT, "/echo", [](GemmaWebHandler& handler) {
    auto request = read_chat_request(handler);
    if (!request) return;
    json_response(handler, Json{{"message", request->message},
                                {"thread_id",
                                 request->thread_id ? Json(*request->thread_id) : Json(nullptr)}});
  });
  return routes;
}

TEST_F(WebHandler, ChatRequestBodies) {
  static const RouteTable routes = echo_routes();
  start("", &routes);
  struct Case {
    std::string body;
    int status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 400, "{\"error\": \"Message is required\"}"},
      {"{", 400, "{\"error\": \"Invalid JSON\"}"},
      {"\xEF\xBB\xBF{}", 400, "{\"error\": \"Invalid JSON\"}"},
      {"{\"message\": \"   \"}", 400, "{\"error\": \"Message is required\"}"},
      {"{\"message\": \" hi \", \"thread_id\": \"0012\"}", 200,
       "{\"message\": \"hi\", \"thread_id\": 12}"},
      {"{\"message\": 42, \"thread_id\": 12}", 200, "{\"message\": \"42\", \"thread_id\": 12}"},
      {"{\"message\": \"\\u00e9\", \"thread_id\": 12.0}", 200,
       "{\"message\": \"\\u00e9\", \"thread_id\": null}"},
      {"{\"message\": \"x\", \"thread_id\": -1}", 200, "{\"message\": \"x\", \"thread_id\": null}"},
      {"{\"message\": \"x\", \"thread_id\": \"12a\"}", 200,
       "{\"message\": \"x\", \"thread_id\": null}"},
  };
  for (const auto& c : cases) {
    auto reply =
        send("POST", "/echo", {"Content-Length: " + std::to_string(c.body.size())}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.expected) << c.body;
  }
  auto too_long = "{\"message\": \"" + std::string(16001, 'a') + "\"}";
  Json refused = json_loads(send("POST", "/echo",
                                 {"Content-Length: " + std::to_string(too_long.size())}, too_long)
                                .body)
                     .value;
  EXPECT_EQ(refused["max_characters"], 16000);
  // Refused on the declared length alone: no body is sent.
  auto big = send("POST", "/echo", {"Content-Length: 8388609"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body,
            "{\"error\": \"JSON request is too large. Send at most 8,388,608 bytes.\", "
            "\"max_bytes\": 8388608}");
}

TEST_F(WebHandler, SilentAndVanishingClientsDoNotStopOthers) {
  config_.head_timeout = 300ms;
  start();
  int silent = testing::connect_loopback(port_);
  // A client that asks and hangs up at once.
  for (int i = 0; i < 20; ++i) {
    int gone = testing::connect_loopback(port_);
    std::string ask = request_text("GET", "/api/health", port_);
    ::send(gone, ask.data(), ask.size(), MSG_NOSIGNAL);
    ::close(gone);
  }
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  char byte;
  // Only a bound: the server drops it after its 300 ms.
  timeval wait{static_cast<time_t>(PATIENCE.count() / 1000), 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // dropped: end of file, no answer
  ::close(silent);
}

TEST_F(WebHandler, IdleConnectionsDoNotLockOthersOut) {
  config_.max_connections = 2;
  start();
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(testing::connect_loopback(port_));
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  // A half-sent head holds no request slot either.
  std::string partial = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_);
  for (int fd : idle) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  for (int fd : idle) ::close(fd);
}

// GET /hold takes a request slot until `release` is set; `entered` says it has.
void add_hold_route(RouteTable& routes, Event& entered, Event& release) {
  routes.add("GET", RouteMatch::EXACT, "/hold", [&](GemmaWebHandler& handler) {
    entered.set();
    release.wait_for(PATIENCE);
    json_response(handler, Json{{"held", true}});
  });
}

TEST_F(WebHandler, RequestsBeyondTheCapAreRefusedWithoutAThread) {
  config_.max_connections = 1;
  Event entered;
  Event release;
  RouteTable routes;
  add_hold_route(routes, entered, release);
  start("", &routes);
  testing::HttpReply held;
  std::thread holder([&] { held = send("GET", "/hold"); });
  EXPECT_TRUE(entered.wait_for(PATIENCE));
  auto busy = send("GET", "/hold");
  EXPECT_EQ(busy.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(busy.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(busy.body, "{\"error\": \"Too many connections\"}");
  release.set();
  holder.join();
  EXPECT_EQ(held.status, 200);
}

// This process's standard error, read through a pipe while the object lives: lines can be
// waited for as they are written. What it read is passed on to the real stream at the end.
class StderrLines {
 public:
  StderrLines() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(read_fd_, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<size_t>(got));
        grew_.notify_all();
      }
    });
  }
  ~StderrLines() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    reader_.join();
    ::close(read_fd_);
    std::string rest;
    size_t start = 0;
    for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (text_.compare(start, 12, "stderr mark ") != 0)
        rest += text_.substr(start, end + 1 - start);
    }
    rest += text_.substr(start);
    (void)!::write(saved_, rest.data(), rest.size());
    ::close(saved_);
  }

  // The lines holding `part` among all written so far, each without its "[timestamp] "
  // opening.
  std::vector<std::string> lines_with(const std::string& part) {
    // What was written before a mark of its own has been read once the mark has.
    const std::string mark = "stderr mark " + std::to_string(++marks_) + "\n";
    (void)!::write(2, mark.data(), mark.size());
    std::unique_lock<std::mutex> lock(mutex_);
    grew_.wait_for(lock, PATIENCE, [&] { return text_.find(mark) != std::string::npos; });
    return lines_locked(part);
  }
  // Waits until `count` lines hold `part`; false when they did not within `patience`.
  bool wait_for(const std::string& part, size_t count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, patience, [&] { return lines_locked(part).size() >= count; });
  }

 private:
  std::vector<std::string> lines_locked(const std::string& part) const {
    std::vector<std::string> found;
    size_t start = 0;
    for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text_.substr(start, end - start);
      if (line.find(part) == std::string::npos) continue;
      size_t opening = line.find("] ");
      found.push_back(opening == std::string::npos ? line : line.substr(opening + 2));
    }
    return found;
  }

  int saved_ = -1;
  int read_fd_ = -1;
  int marks_ = 0;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
  std::thread reader_;
};

TEST_F(WebHandler, RefusalsForWantOfASlotAreLoggedAtMostOnceASecondWithTheirCount) {
  config_.max_connections = 1;
  Event entered;
  Event release;
  RouteTable routes;
  add_hold_route(routes, entered, release);
  routes.add("GET", RouteMatch::EXACT, "/other", [](GemmaWebHandler& handler) {
    json_response(handler, Json{{"other", true}});
  });
  // The monotonic clock stands still unless moved on below.
  ScopedClockOverride clock(std::chrono::system_clock::now(), 5000.0);
  StderrLines log;
  start("", &routes);
  testing::HttpReply held;
  std::thread holder([&] { held = send("GET", "/hold"); });
  ASSERT_TRUE(entered.wait_for(PATIENCE));
  const std::string refused = "503 - too many requests being handled";
  auto refuse = [&](const std::string& target, int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(send("GET", target).status, 503) << target;
  };

  // The first refusal is logged as it happens, the rest of that second only counted...
  refuse("/other", 3);
  EXPECT_EQ(log.lines_with(refused),
            std::vector<std::string>{"\"GET /other HTTP/1.1\" " + refused});
  // ...and told together once the second has passed, though no refusal follows them.
  clock.advance_ms(1000);
  ASSERT_TRUE(log.wait_for(refused, 2, PATIENCE));
  EXPECT_EQ(log.lines_with(refused)[1],
            "\"GET /other HTTP/1.1\" " + refused + "; 2 refused since the last such line");
  // A second after that line, a refusal is logged at once again.
  clock.advance_ms(1000);
  refuse("/hold?n=4", 1);
  ASSERT_EQ(log.lines_with(refused).size(), 3u);
  EXPECT_EQ(log.lines_with(refused)[2], "\"GET /hold?n=4 HTTP/1.1\" " + refused);
  // One held when the server closes is told then.
  refuse("/other", 1);
  EXPECT_EQ(log.lines_with(refused).size(), 3u);
  release.set();
  holder.join();
  EXPECT_EQ(held.status, 200);
  server_->shutdown();
  serving_.join();
  server_->server_close();
  ASSERT_EQ(log.lines_with(refused).size(), 4u);
  EXPECT_EQ(log.lines_with(refused)[3], "\"GET /other HTTP/1.1\" " + refused);
  // The answered requests keep their own lines.
  EXPECT_EQ(log.lines_with("\"GET /hold HTTP/1.1\" 200 -").size(), 1u);
}

TEST_F(WebHandler, TheLongestWaitingConnectionMakesRoomForANewOne) {
  config_.max_pending_requests = 3;
  start();
  int oldest = testing::connect_loopback(port_);
  std::vector<int> newer;
  for (int i = 0; i < 3; ++i) newer.push_back(testing::connect_loopback(port_));
  char byte;
  timeval wait{10, 0};
  ::setsockopt(oldest, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(oldest, &byte, 1, 0), 0);  // dropped without an answer
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  ::close(oldest);
  for (int fd : newer) ::close(fd);
}

// A chat request of `length` bytes whose message is empty: refused with "Message is
// required" once the whole body is read.
std::string padded_chat_body(size_t length) {
  std::string body = "{\"message\": \"\"}";
  body.resize(length, ' ');
  return body;
}

std::string chat_head(uint16_t port, size_t length) {
  return "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// True when the server closed the connection without a byte of answer within `bound`.
bool dropped_unanswered(int fd, std::chrono::milliseconds bound) {
  timeval wait{static_cast<time_t>(bound.count() / 1000),
               static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(WebHandler, TrickledBodiesHoldNoRequestSlot) {
  config_.max_connections = 2;
  start();
  const std::string body = padded_chat_body(1000);
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(testing::connect_loopback(port_));
    send_text(slow.back(), chat_head(port_, body.size()));
  }
  for (size_t sent = 0; sent < 4; ++sent) {
    for (int fd : slow) send_text(fd, body.substr(sent, 1));
    EXPECT_EQ(send("GET", "/api/health").status, 200) << "after byte " << sent + 1;
  }
  for (int fd : slow) {
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);  // neither answered nor dropped
  }
  // A body that becomes whole is handled like any other.
  send_text(slow.front(), body.substr(4));
  auto reply = testing::read_reply(slow.front());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\": \"Message is required\"}");
  for (int fd : slow) ::close(fd);
  // Each closed one is answered for what it sent: those requests end before the test does,
  // not while the process takes its routes down.
  EXPECT_TRUE(handlers_down_to(0));
}

TEST_F(WebHandler, HeadAndBodyShareOneDeadlineThatALongBodyStretches) {
  config_.head_timeout = 300ms;
  config_.min_body_rate = 1000;  // bytes a second: 2,000 bytes get 2 s
  start();
  const std::string long_body = padded_chat_body(2000);
  int stretched = testing::connect_loopback(port_);
  send_text(stretched, chat_head(port_, long_body.size()) + long_body.substr(0, 1000));
  int short_one = testing::connect_loopback(port_);
  send_text(short_one, chat_head(port_, 20) + "{\"mess");
  // 20 bytes get the head's 300 ms and no more.
  EXPECT_TRUE(dropped_unanswered(short_one, PATIENCE));
  pollfd pfd{stretched, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  send_text(stretched, long_body.substr(1000));
  EXPECT_EQ(testing::read_reply(stretched).body, "{\"error\": \"Message is required\"}");
  ::close(stretched);
  ::close(short_one);

  // A client that shuts its side before the body is whole is answered for what it sent.
  int early = testing::connect_loopback(port_);
  send_text(early, chat_head(port_, 100) + "{\"message\": \"hi\"");
  ::shutdown(early, SHUT_WR);
  auto reply = testing::read_reply(early);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\": \"Invalid JSON\"}");
  ::close(early);
}

TEST_F(WebHandler, BodyBytesStillArrivingHaveACapTheOldestMakesRoomUnder) {
  // Room for one part-read body of 1,000 bytes, not for two; only the cap ends a body early.
  config_.max_pending_body_bytes = 1500;
  config_.head_timeout = BEYOND_PATIENCE;
  start();
  const std::string body = padded_chat_body(1000);
  int idle = testing::connect_loopback(port_);  // holds no body bytes, so it is not picked
  int older = testing::connect_loopback(port_);
  send_text(older, chat_head(port_, body.size()) + body.substr(0, 600));
  int newer = testing::connect_loopback(port_);
  send_text(newer, chat_head(port_, body.size()) + body.substr(0, 600));
  EXPECT_TRUE(dropped_unanswered(older, PATIENCE));
  send_text(newer, body.substr(600));
  EXPECT_EQ(testing::read_reply(newer).body, "{\"error\": \"Message is required\"}");
  pollfd pfd{idle, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  for (int fd : {idle, older, newer}) ::close(fd);
}

TEST_F(WebHandler, TheBodyCapCountsTheMemoryABodyHoldsNotJustTheBytesThatCame) {
  config_.max_pending_body_bytes = 16 * 1024;
  config_.head_timeout = BEYOND_PATIENCE;  // only the cap ends a body early
  start();
  // Each declares a long body and sends one byte of it: a few bytes in all, but each body
  // holds room to read into, and that room is what the cap must see.
  std::vector<int> trickles;
  for (int i = 0; i < 64; ++i) {
    trickles.push_back(testing::connect_loopback(port_));
    send_text(trickles.back(), chat_head(port_, 1000000) + "{");
  }
  EXPECT_TRUE(dropped_unanswered(trickles.front(), PATIENCE));
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  pollfd pfd{trickles.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);  // the newest still waits for the rest of its body
  // Reset, not shut: a body cut short by a reset is dropped without a handler being started
  // after the test has ended.
  for (int fd : trickles) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
}

// A client that asked for `target` and reads nothing of the answer.
int ask_without_reading(uint16_t port, const std::string& target) {
  int fd = testing::connect_loopback(port);
  std::string ask = request_text("GET", target, port);
  EXPECT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  return fd;
}

// True once the server has reset the connection, whatever of the answer is still unread.
bool reset_within(int fd, std::chrono::milliseconds bound) {
  pollfd pfd{fd, 0, 0};  // errors and hang-ups only
  return ::poll(&pfd, 1, static_cast<int>(bound.count())) == 1 &&
         (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

class LargeAnswers : public WebHandler {
 protected:
  // GET /large answers {"text": "xxx..."} of about TEXT_BYTES; GET /small a few bytes.
  void start_large() {
    routes_.add("GET", RouteMatch::EXACT, "/large", [this](GemmaWebHandler& handler) {
      json_response(handler, Json{{"text", text_}});
    });
    routes_.add("GET", RouteMatch::EXACT, "/small", [](GemmaWebHandler& handler) {
      json_response(handler, Json{{"small", true}});
    });
    start("", &routes_);
  }

  // Once the answer has begun to arrive and no handler runs any more, the rest of it is
  // left to the I/O thread.
  bool handed_over(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(PATIENCE.count())) == 1 && handlers_down_to(0);
  }

  bool whole(const testing::HttpReply& reply) const {
    return reply.status == 200 && reply.body == json_dumps(Json{{"text", text_}});
  }

  static constexpr size_t TEXT_BYTES = 8 * 1024 * 1024;
  const std::string text_ = std::string(TEXT_BYTES, 'x');
  RouteTable routes_;
};

TEST_F(LargeAnswers, ClientsThatDoNotReadHoldNoRequestSlot) {
  config_.max_connections = 1;
  start_large();
  std::vector<int> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(ask_without_reading(port_, "/large"));
    ASSERT_TRUE(handed_over(unread.back())) << i;
  }
  EXPECT_EQ(send("GET", "/small").status, 200);
  // Each still gets all of its answer once it reads.
  for (int fd : unread) {
    EXPECT_TRUE(whole(testing::read_reply(fd)));
    ::close(fd);
  }
}

TEST_F(LargeAnswers, UnreadAnswersHaveACapTheOldestMakesRoomUnder) {
  // Room for one large answer, not for two; only the cap ends an answer early.
  config_.max_pending_write_bytes = TEXT_BYTES + TEXT_BYTES / 2;
  config_.write_timeout = BEYOND_PATIENCE;
  start_large();
  int older = ask_without_reading(port_, "/large");
  ASSERT_TRUE(handed_over(older));
  int newer = ask_without_reading(port_, "/large");
  ASSERT_TRUE(handed_over(newer));
  EXPECT_TRUE(reset_within(older, PATIENCE));
  EXPECT_TRUE(whole(testing::read_reply(newer)));
  ::close(older);
  ::close(newer);
}

TEST_F(LargeAnswers, AnAnswersDeadlineStretchesWithItsLength) {
  config_.write_timeout = 300ms;
  config_.min_write_rate = 2 * 1024 * 1024;  // bytes a second: the large answer gets 4 s
  start_large();
  int never = ask_without_reading(port_, "/large");
  int late = ask_without_reading(port_, "/large");
  ASSERT_TRUE(handed_over(never));
  ASSERT_TRUE(handed_over(late));
  // Slow on purpose: past the plain write timeout, well within the stretched deadline.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(whole(testing::read_reply(late)));
  // Nothing read: cut off once its time is up.
  EXPECT_TRUE(reset_within(never, PATIENCE));
  ::close(never);
  ::close(late);
}

TEST_F(WebHandler, HealthIsAnsweredWhileEveryRequestSlotIsTaken) {
  config_.max_connections = 1;
  config_.reserved_connections = 1;
  config_.reserved_for = is_health_request;
  Event entered;
  Event release;
  RouteTable routes = server_routes();
  add_hold_route(routes, entered, release);
  start(TOKEN, &routes);
  testing::HttpReply held;
  const std::string token_header = "X-Kestrane-Token: " + TOKEN;
  std::thread holder([&] { held = send("GET", "/hold", {token_header}); });
  ASSERT_TRUE(entered.wait_for(PATIENCE));
  EXPECT_EQ(send("GET", "/hold", {token_header}).status, 503);
  EXPECT_EQ(send("GET", "/api/state", {token_header}).status, 503);
  // The report and the desktop app's identity check alike, each once the request before it
  // has let its slot go (a client sees the end of its answer a moment before that).
  ASSERT_TRUE(handlers_down_to(1));
  EXPECT_EQ(send("GET", "/api/health", {token_header}).status, 200);
  ASSERT_TRUE(handlers_down_to(1));
  auto proof = send("GET", "/api/health",
                    {"X-Kestrane-Challenge: " + std::string(32, '0') + std::string(32, 'f')});
  EXPECT_EQ(proof.status, 200);
  EXPECT_TRUE(json_loads(proof.body).value.contains("proof"));
  release.set();
  holder.join();
  EXPECT_EQ(held.status, 200);
}

RouteTable change_routes() {
  RouteTable routes;
  for (const char* method : {"POST", "DELETE"}) {
    routes.add(method, RouteMatch::EXACT, "/change", [](GemmaWebHandler& handler) {
      json_response(handler, Json{{"changed", true}});
    });
  }
  return routes;
}

struct OriginCase {
  std::string method;
  std::string host;    // "" for 127.0.0.1:<port>
  std::string origin;  // "" for none
  int status;
};

class OriginRule : public WebHandler {
 protected:
  void check(const std::vector<OriginCase>& cases, const std::vector<std::string>& auth = {}) {
    for (const auto& c : cases) {
      std::vector<std::string> extra = auth;
      if (!c.origin.empty()) extra.push_back("Origin: " + c.origin);
      std::string host = c.host.empty() ? "127.0.0.1:" + std::to_string(port_) : c.host;
      std::string target = c.method == "GET" ? "/" : "/change";
      auto reply = http_exchange(port_, request_text(c.method, target, port_, extra, "", &host));
      EXPECT_EQ(reply.status, c.status) << c.method << " Host " << host << " Origin " << c.origin;
      if (c.status == 403) {
        EXPECT_EQ(reply.body, "{\"error\": \"Forbidden\"}");
      }
    }
  }
  std::string p() const { return std::to_string(port_); }
};

TEST_F(OriginRule, LoopbackBind) {
  static const RouteTable routes = change_routes();
  start("", &routes);
  check({
      {"POST", "", "", 200},
      {"POST", "", "http://127.0.0.1:" + p(), 200},
      {"DELETE", "localhost:" + p(), "http://localhost:" + p(), 200},
      {"POST", "localhost:" + p(), "http://127.0.0.1:" + p(), 403},
      {"POST", "", "http://evil.example", 403},
      {"DELETE", "", "null", 403},
      {"POST", "", "https://127.0.0.1:" + p(), 403},
      {"GET", "", "", 200},
  });
}

TEST_F(OriginRule, NetworkBindWithoutToken) {
  static const RouteTable routes = change_routes();
  loopback_bind_ = false;
  start("", &routes);
  check({
      {"POST", "kestrane.lan:" + p(), "", 200},
      {"POST", "kestrane.lan:" + p(), "http://Kestrane.LAN:" + p(), 200},
      {"POST", "kestrane.lan", "http://kestrane.lan", 200},
      {"POST", "kestrane.lan:" + p(), "http://evil.example", 403},
      {"DELETE", "kestrane.lan:" + p(), "http://evil.example", 403},
      {"POST", "kestrane.lan:" + p(), "http://kestrane.lan:" + p() + "/", 403},
      {"GET", "kestrane.lan:" + p(), "", 200},
      {"GET", "kestrane.lan:" + p(), "http://evil.example", 200},
  });
}

TEST_F(OriginRule, DesktopToken) {
  static const RouteTable routes = change_routes();
  start(TOKEN, &routes);
  check(
      {
          {"POST", "", "", 200},
          {"DELETE", "", "http://127.0.0.1:" + p(), 200},
          {"POST", "", "http://evil.example", 403},
          {"DELETE", "", "http://localhost:" + p(), 403},
          {"GET", "", "", 200},
      },
      {"X-Kestrane-Token: " + TOKEN});
}

TEST(TargetParts, RawPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const std::vector<Case> cases = {
      {"/api/chats?current=12", "/api/chats", "current=12"},
      {"/a%20b#frag", "/a%20b", ""},
      {"http://host:1/p?q", "/p", "q"},
      {"//host/p", "/p", ""},
      {"/x/../y", "/x/../y", ""},
  };
  for (const auto& c : cases) {
    TargetParts parts = split_request_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

TEST(ThreadIdFromPath, LastPieceOfDigits) {
  struct Case {
    const char* path;
    std::optional<long long> id;
  };
  const std::vector<Case> cases = {
      {"/api/chats/12", 12},
      {"/api/chats/12/", 12},
      {"/api/chats/12//", 12},
      {"/api/chats/0012", 12},
      {"/api/chats/", std::nullopt},
      {"/api/chats/abc", std::nullopt},
      {"/api/chats/-3", std::nullopt},
      {"/api/chats/1.5", std::nullopt},
      {"/api/chats/%31", std::nullopt},
      {"/api/chats/x/7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_id_from_path(c.path), c.id) << c.path;
}

}  // namespace
}  // namespace kestrane
