// The HTTP server under load: bursts of concurrent /api/health requests against a live
// in-process server, clients that vanish mid-request, and thousands of idle connections and
// hundreds of trickled request bodies that must not slow a normal request down. Every request of a
// burst must be answered; the counters report any that were not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/server/gemma_web_handler.h"
#include "backend/server/routes.h"

namespace {

using namespace kestrane;

struct LiveServer {
  std::shared_ptr<HandlerContext> context = std::make_shared<HandlerContext>();
  std::shared_ptr<HttpServer> server;
  std::thread serving;

  LiveServer() {
    ServerOptions options;
    options.warm_model = false;
    options.model = "/models/gemma-4-e4b-it-4bit";
    context->state = std::make_shared<AppState>(options, true);
    context->routes = &server_routes();
    HttpServerConfig config;
    config.port = 0;
    server = std::make_shared<HttpServer>(config, make_request_handler(context));
    context->port = server->bound_port();
    context->loopback_bind = true;
    serving = std::thread([this] { server->serve_forever(); });
  }
  ~LiveServer() {
    server->shutdown();
    serving.join();
  }
};

LiveServer& live_server() {
  static LiveServer server;
  return server;
}

// A second, identical server that never has idle connections: the idle-server baseline,
// measured in the same moments as the crowded one so the machine's load cancels out.
LiveServer& quiet_server() {
  static LiveServer server;
  return server;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when a complete 200 answer came back.
bool ask_health(uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char chunk[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.rfind("HTTP/1.0 200 ", 0) == 0 &&
         reply.find("\"app\": \"brindle\"") != std::string::npos;
}

void BM_ConcurrentHealth(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  uint16_t port = live_server().server->bound_port();
  long long unanswered = 0;
  for (auto _ : state) {
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        if (ask_health(port)) answered.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    unanswered += clients - answered.load();
  }
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.SetItemsProcessed(state.iterations() * clients);
  if (unanswered != 0) state.SkipWithError("some requests were not answered");
}
BENCHMARK(BM_ConcurrentHealth)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// Clients that hang up right after asking, while others keep being served.
void BM_VanishingClients(benchmark::State& state) {
  uint16_t port = live_server().server->bound_port();
  long long failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      int fd = connect_to(port);
      if (fd < 0) continue;
      std::string request =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
    if (!ask_health(port)) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
  if (failures != 0) state.SkipWithError("the server stopped answering");
}
BENCHMARK(BM_VanishingClients)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seconds one health request takes; negative when it failed.
double timed_health(uint16_t port) {
  auto started = std::chrono::steady_clock::now();
  if (!ask_health(port)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A crowd of connections still sending their request, next to normal requests: a request's
// time on a server with the crowd open against its time on an idle server. Requests
// alternate between the two servers; each crowd connection sends `opening` at once and then
// one byte of `trickle` every 20 pairs of requests, and is checked to be still open, neither
// answered nor dropped, when its round ends (the deadline is 10 s, a round takes well under
// it).
struct Crowd {
  const char* what;
  std::string opening;
  std::string trickle;
};

void health_beside_crowd(benchmark::State& state, const Crowd& crowd) {
  const int crowd_count = static_cast<int>(state.range(0));
  const int per_round = 200;
  uint16_t crowded_port = live_server().server->bound_port();
  uint16_t quiet_port = quiet_server().server->bound_port();
  std::vector<double> quiet;
  std::vector<double> crowded;
  long long dropped = 0;
  bool failed = false;
  for (auto _ : state) {
    std::vector<int> open;
    open.reserve(crowd_count);
    for (int i = 0; i < crowd_count; ++i) {
      int fd = connect_to(crowded_port);
      if (fd < 0) break;
      ::send(fd, crowd.opening.data(), crowd.opening.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    // Accepted in order: once this is answered, every crowd connection is being waited on.
    failed = static_cast<int>(open.size()) != crowd_count || !ask_health(crowded_port) ||
             !ask_health(quiet_port);
    size_t trickled = 0;
    for (int i = 0; i < per_round && !failed; ++i) {
      if (i % 20 == 19 && trickled < crowd.trickle.size()) {
        for (int fd : open) ::send(fd, crowd.trickle.data() + trickled, 1, MSG_NOSIGNAL);
        ++trickled;
      }
      double first = timed_health(i % 2 == 0 ? quiet_port : crowded_port);
      double second = timed_health(i % 2 == 0 ? crowded_port : quiet_port);
      failed = first < 0 || second < 0;
      quiet.push_back(i % 2 == 0 ? first : second);
      crowded.push_back(i % 2 == 0 ? second : first);
    }
    for (int fd : open) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 0) ++dropped;
      // Reset, not closed: a request cut short is dropped without a thread being started.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    if (failed) break;
  }
  const double quiet_us = median(quiet) * 1e6;
  const double crowded_us = median(crowded) * 1e6;
  const double ratio = quiet_us > 0 ? crowded_us / quiet_us : 0;
  state.counters["idle_server_us"] = quiet_us;
  state.counters["beside_crowd_us"] = crowded_us;
  state.counters["ratio"] = ratio;
  state.counters["crowd_dropped"] = static_cast<double>(dropped);
  std::printf("GET /api/health: %.1f us on an idle server, %.1f us beside %d %s (%.3fx)\n",
              quiet_us, crowded_us, crowd_count, crowd.what, ratio);
  if (failed) state.SkipWithError("a connection or a request failed");
  if (dropped != 0) state.SkipWithError("crowd connections were answered or dropped in a round");
  if (ratio > 1.1) state.SkipWithError("the crowd slowed requests by more than 10%");
}

// Idle connections that never send a byte.
void BM_HealthBesideIdleConnections(benchmark::State& state) {
  health_beside_crowd(state, {"idle connections", "", ""});
}
BENCHMARK(BM_HealthBesideIdleConnections)
    ->Arg(2000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Chat requests whose 1,000-byte bodies come a byte at a time.
void BM_HealthBesideSlowBodies(benchmark::State& state) {
  uint16_t port = live_server().server->bound_port();
  std::string body = "{\"message\": \"hi\"}";
  body.resize(1000, ' ');
  std::string head = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  health_beside_crowd(state,
                      {"slow-body connections", head + body.substr(0, 1), body.substr(1, 50)});
}
BENCHMARK(BM_HealthBesideSlowBodies)
    ->Arg(600)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Both ends of every idle connection live in this process.
  kestrane::raise_open_file_limit();
  // One request line per answer on standard error would swamp the report.
  std::freopen("/dev/null", "w", stderr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Request threads are daemons; do not let static destructors race them.
  std::fflush(stdout);
  ::_exit(0);
}
