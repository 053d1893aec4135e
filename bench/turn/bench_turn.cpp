// The backend's own cost per streamed token: a long answer from the scripted model runtime
// goes through the engine, the streamed model run (splitting, events, frames) and HTTP to a
// loopback client, against the same answer read straight off the engine's event queue.
// "overhead_us_per_token" in the turn benchmark is what the chat turn adds per token.
// BM_StateWhileTurnsQueue times GET /api/state while chat turns wait for the model worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "backend/server/app_state.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/routes.h"
#include "tests/support/fake_model_runtime.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kestrane;

testing::FakeGeneration long_answer(int tokens) {
  std::vector<std::string> texts;
  texts.reserve(tokens);
  for (int i = 0; i < tokens; ++i) texts.push_back(i % 12 == 11 ? " word.\n" : " word");
  return testing::FakeGeneration::of_texts(texts);
}

struct LiveTurnServer {
  testing::TempDir dir;
  std::shared_ptr<testing::FakeModelRuntime> runtime =
      std::make_shared<testing::FakeModelRuntime>();
  std::shared_ptr<HandlerContext> context = std::make_shared<HandlerContext>();
  std::shared_ptr<HttpServer> server;
  std::thread serving;

  explicit LiveTurnServer(int tokens) {
    runtime->default_generation = long_answer(tokens);
    ServerOptions options;
    options.model = "/models/gemma-4-e4b-it-4bit";
    options.warm_model = false;
    options.max_tokens = tokens + 10;
    options.chat_db = (dir.path() / "chats.sqlite").string();
    context->state = std::make_shared<AppState>(options, runtime, nullptr, true);
    context->routes = &server_routes();
    context->static_dir = dir.path();
    context->state->engine->start_warmup();
    while (context->state->engine->model_status()["loaded"] != true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    HttpServerConfig config;
    config.port = 0;
    server = std::make_shared<HttpServer>(config, make_request_handler(context));
    context->port = server->bound_port();
    context->loopback_bind = true;
    serving = std::thread([s = server] { s->serve_forever(); });
  }

  ~LiveTurnServer() {
    server->shutdown();
    serving.join();
  }

  // A chat that already has a turn: no title call and no summary work in the way.
  long long seeded_chat() {
    auto store = context->state->open_store();
    long long id = store->create_thread();
    store->save_turn(id, "earlier", "Earlier answer.");
    return id;
  }

  // A connection to the server; -1 when it could not be made.
  int connect_local() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->bound_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends one turn and leaves its stream unread; the connection.
  int start_turn(long long thread_id) const {
    std::string body =
        "{\"message\": \"Tell me a long story\", \"thread_id\": " + std::to_string(thread_id) + "}";
    std::string request =
        "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->bound_port()) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connect_local();
    if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  }

  // Reads a connection's answer to its end and closes it; the number of bytes received.
  static size_t read_all(int fd) {
    size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      total += static_cast<size_t>(n);
    ::close(fd);
    return total;
  }

  // Posts one turn and reads its stream to the end; the number of bytes received.
  size_t turn(long long thread_id) {
    std::string body =
        "{\"message\": \"Tell me a long story\", \"thread_id\": " + std::to_string(thread_id) + "}";
    std::string request =
        "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->bound_port()) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->bound_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return 0;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
  }
};

// The same generation read straight off the engine: the baseline the turn is compared to.
double engine_seconds(LiveTurnServer& live, int rounds) {
  auto& engine = *live.context->state->engine;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    JobHandle job = engine.submit({}, "Tell me a long story");
    for (;;) {
      GenerationEvent event = job.next();
      if (event.is_terminal()) break;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / rounds;
}

void BM_EngineStream(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  LiveTurnServer live(tokens);
  for (auto _ : state) {
    JobHandle job = live.context->state->engine->submit({}, "Tell me a long story");
    for (;;) {
      GenerationEvent event = job.next();
      if (event.is_terminal()) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}

void BM_ChatTurnStream(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  LiveTurnServer live(tokens);
  const double baseline = engine_seconds(live, 5);
  size_t bytes = 0;
  double turn_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long long chat = live.seeded_chat();
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    bytes += live.turn(chat);
    turn_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  const double per_turn = turn_seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * tokens);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["us_per_token"] = per_turn / tokens * 1e6;
  state.counters["engine_us_per_token"] = baseline / tokens * 1e6;
  state.counters["overhead_us_per_token"] = (per_turn - baseline) / tokens * 1e6;
}

BENCHMARK(BM_EngineStream)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

// GET /api/state while five chat turns wait behind a generation that holds the model
// worker: the state route must not queue behind the model. "slowest_ms" is the slowest
// answer of the run (it was once a unit test's bound of 200 ms).
void BM_StateWhileTurnsQueue(benchmark::State& state) {
  LiveTurnServer live(8);
  auto release = std::make_shared<Event>();
  live.runtime->on_apply_chat_template = [release] {
    release->wait_for(std::chrono::seconds(120));
  };
  std::vector<int> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(live.start_turn(live.seeded_chat()));
  // Let the turns reach the engine's queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string request =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.server->bound_port()) +
      "\r\n\r\n";
  double slowest_ms = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    int fd = live.connect_local();
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    LiveTurnServer::read_all(fd);
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  }
  release->set();
  for (int fd : turns) {
    if (fd >= 0) LiveTurnServer::read_all(fd);
  }
  state.counters["slowest_ms"] = slowest_ms;
}
BENCHMARK(BM_StateWhileTurnsQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChatTurnStream)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// With KESTRANE_BENCH_MODEL naming a Gemma 4 model folder: whole turns on llama.cpp, end to
// end tokens per second next to the runtime's own generation figure for the same turns.
void BM_RealModelTurn(benchmark::State& state, std::string model) {
  testing::TempDir dir;
  // The model runtime's settings (MODEL_THREADS, ...) as the backend reads them.
  ServerOptions options = parse_args({}, process_environment(), {});
  options.model = model;
  options.warm_model = true;
  options.max_tokens = state.range(0);
  options.temperature = 0.0;
  options.chat_db = (dir.path() / "chats.sqlite").string();
  auto context = std::make_shared<HandlerContext>();
  context->state = std::make_shared<AppState>(options);
  context->routes = &server_routes();
  context->static_dir = dir.path();
  while (context->state->engine->model_status()["state"] == "loading") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HttpServerConfig config;
  config.port = 0;
  auto server = std::make_shared<HttpServer>(config, make_request_handler(context));
  context->port = server->bound_port();
  context->loopback_bind = true;
  std::thread serving([server] { server->serve_forever(); });
  long long tokens = 0;
  double runtime_tps_sum = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto store = context->state->open_store();
    long long chat = store->create_thread();
    store->save_turn(chat, "earlier", "Earlier answer.");
    std::string body =
        "{\"message\": \"Write a long story about a lighthouse.\", "
        "\"thread_id\": " +
        std::to_string(chat) + "}";
    std::string request =
        "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->bound_port()) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->bound_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    auto started = std::chrono::steady_clock::now();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(fd);
    size_t at = answer.rfind("data: {\"type\": \"complete\"");
    if (at == std::string::npos) continue;
    JsonParse parsed = json_loads(answer.substr(at + 6, answer.find("\n\n", at) - at - 6));
    const Json& generation = parsed.value["generation"];
    tokens += generation.value("generation_tokens", 0LL);
    runtime_tps_sum += generation["stats"].value("generation_tps", 0.0);
  }
  server->shutdown();
  serving.join();
  state.counters["end_to_end_tokens_per_second"] = seconds > 0 ? tokens / seconds : 0;
  state.counters["runtime_generation_tps"] =
      runtime_tps_sum / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  // Request lines go to standard error once per turn; keep the report readable.
  std::freopen("/dev/null", "w", stderr);
  if (const char* model = std::getenv("KESTRANE_BENCH_MODEL"); model && *model) {
    benchmark::RegisterBenchmark("BM_RealModelTurn", BM_RealModelTurn, std::string(model))
        ->Arg(128)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
