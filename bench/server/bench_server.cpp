// The HTTP server under load: bursts of concurrent /api/health requests against a live
// in-process server, clients that vanish mid-request, and thousands of idle connections,
// hundreds of trickled request bodies and hundreds of clients that never read a
// multi-megabyte answer (a long chat or a long chat list), none of which may slow a normal
// request down. Every request of a burst must be answered; the counters report any that
// were not.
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/core/chat_store.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/routes.h"
#include "tests/support/short_chats.h"

namespace {

using namespace kestrane;

struct LiveServer {
  std::shared_ptr<HandlerContext> context = std::make_shared<HandlerContext>();
  std::shared_ptr<HttpServer> server;
  std::thread serving;

  explicit LiveServer(const std::string& chat_db = "") {
    ServerOptions options;
    options.warm_model = false;
    options.model = "/models/gemma-4-e4b-it-4bit";
    if (!chat_db.empty()) options.chat_db = chat_db;
    context->state = std::make_shared<AppState>(options, true);
    context->routes = &server_routes();
    HttpServerConfig config;
    config.port = 0;
    config.reserved_for = is_health_request;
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

// A folder of this run's own, removed at exit.
const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_server.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

const long long LONG_CHAT_TURNS = 40;
const size_t LONG_CHAT_TURN_BYTES = 100 * 1000;  // both sides of a turn: 4 MB in all

// A server whose chat database holds one long chat (its id is 1).
LiveServer& long_chat_server() {
  static LiveServer server([] {
    const std::filesystem::path db = scratch_folder() / "chats.sqlite";
    ChatStore store(db);
    std::int64_t id = store.create_thread("A long chat");
    const std::string half(LONG_CHAT_TURN_BYTES / 2, 'x');
    for (long long i = 0; i < LONG_CHAT_TURNS; ++i) store.save_turn(id, half, half);
    store.close();
    return db.string();
  }());
  return server;
}

const long long LISTED_CHATS = 15000;

// A server whose chat database holds LISTED_CHATS chats of one turn each: a list of about
// 2.3 MB.
LiveServer& many_chats_server() {
  static LiveServer server([] {
    const std::filesystem::path db = scratch_folder() / "many-chats.sqlite";
    testing::fill_short_chats(db, LISTED_CHATS);
    return db.string();
  }());
  return server;
}

// Kilobytes of this process's memory: resident now, or at its peak since reset_peak_memory().
long long memory_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
//
// A crowd whose requests are whole (`answered`) is instead waited on until each of its
// connections has begun to get its answer or been dropped, and the round measures requests
// beside answers that are not being read; the memory this process gained at its peak and the
// connections dropped are reported.
struct Crowd {
  const char* what;
  std::string opening;
  std::string trickle;
  bool answered = false;
  LiveServer* server = nullptr;  // the live server when null
};

// Waits until every connection has something to read (an answer or its end).
bool all_readable(const std::vector<int>& fds, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int fd : fds) {
    pollfd pfd{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return false;
  }
  return true;
}

void health_beside_crowd(benchmark::State& state, const Crowd& crowd) {
  const int crowd_count = static_cast<int>(state.range(0));
  const int per_round = 200;
  uint16_t crowded_port = (crowd.server ? *crowd.server : live_server()).server->bound_port();
  uint16_t quiet_port = quiet_server().server->bound_port();
  std::vector<double> quiet;
  std::vector<double> crowded;
  long long dropped = 0;
  long long peak_growth_kb = 0;
  bool failed = false;
  for (auto _ : state) {
    const long long resident_kb = memory_kb("VmRSS");
    reset_peak_memory();
    std::vector<int> open;
    open.reserve(crowd_count);
    for (int i = 0; i < crowd_count; ++i) {
      int fd = connect_to(crowded_port);
      if (fd < 0) break;
      ::send(fd, crowd.opening.data(), crowd.opening.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    // Accepted in order: once this is answered, every crowd connection is being waited on.
    failed = static_cast<int>(open.size()) != crowd_count ||
             (crowd.answered && !all_readable(open, std::chrono::seconds(120))) ||
             !ask_health(crowded_port) || !ask_health(quiet_port);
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
    peak_growth_kb = std::max(peak_growth_kb, memory_kb("VmHWM") - resident_kb);
    for (int fd : open) {
      // Waiting for their answer, the crowd has it to read: only a reset one counts.
      pollfd pfd{fd, static_cast<short>(crowd.answered ? 0 : POLLIN), 0};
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
  state.counters["peak_memory_growth_mb"] = static_cast<double>(peak_growth_kb) / 1024;
  std::printf("GET /api/health: %.1f us on an idle server, %.1f us beside %d %s (%.3fx)\n",
              quiet_us, crowded_us, crowd_count, crowd.what, ratio);
  if (crowd.answered) {
    std::printf("  memory: %.1f MB more at the peak; %lld of the crowd dropped in all rounds\n",
                static_cast<double>(peak_growth_kb) / 1024, dropped);
  }
  if (failed) state.SkipWithError("a connection or a request failed");
  if (dropped != 0 && !crowd.answered) {
    state.SkipWithError("crowd connections were answered or dropped in a round");
  }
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

// Clients that ask for a 4 MB chat and never read a byte of it.
void BM_HealthBesideSlowReaders(benchmark::State& state) {
  LiveServer& server = long_chat_server();
  const std::string ask = "GET /api/chats/1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(server.server->bound_port()) + "\r\n\r\n";
  health_beside_crowd(state, {"non-reading clients of a 4 MB chat", ask, "", true, &server});
}
BENCHMARK(BM_HealthBesideSlowReaders)
    ->Arg(520)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Clients that ask for the list of 15,000 chats and never read a byte of it.
void BM_HealthBesideSlowListReaders(benchmark::State& state) {
  LiveServer& server = many_chats_server();
  const std::string ask =
      "GET /api/chats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.server->bound_port()) +
      "\r\n\r\n";
  health_beside_crowd(state, {"non-reading clients of a 15,000-chat list", ask, "", true, &server});
}
BENCHMARK(BM_HealthBesideSlowListReaders)
    ->Arg(520)
    ->Iterations(3)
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
  std::error_code ignored;
  std::filesystem::remove_all(scratch_folder(), ignored);
  ::_exit(0);
}
