#pragma once
// A live in-process server for the chat route and chat turn tests: the real handler, route
// table and engine over the scripted fake model runtime, a chat database in a temporary
// folder, and a small event-stream client that can read frame by frame or hang up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/json.h"
#include "backend/server/app_state.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/http_server.h"
#include "tests/support/child_under_test.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_model_runtime.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace kestrane::testing {

// One scripted job: its events in order. A "gate" event (payload: a gate name) holds the
// feed until that gate is opened (at most 10 s). A script without a terminal event ends
// with "stopped" once the run sets the job's stop flag (as the engine would), or after 10 s.
using EventScript = std::vector<GenerationEvent>;

// Scripted model jobs in place of the engine: each submit takes the next script (an empty
// "done" when none is left) and records what it was asked.
class ScriptedJobs {
 public:
  struct Call {
    std::vector<ChatMessage> completed;
    std::string model_text;
    Json generation_options;
    std::optional<std::string> system_prompt_override;
    std::shared_ptr<Event> stop_event;
  };

  void add(EventScript script);
  JobSubmitter submitter();
  // The gate of this name (made on first use); set it to let held scripts go on.
  std::shared_ptr<Event> gate(const std::string& name);
  std::vector<Call> calls() const;
  size_t call_count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<EventScript> scripts_;
  std::vector<Call> calls_;
  std::map<std::string, std::shared_ptr<Event>> gates_;
};

// Event helpers for scripts.
GenerationEvent token(std::string text);
GenerationEvent done_with_stats(long long generation_tokens = 5,
                                const std::string& finish_reason = "stop");
GenerationEvent done_without_record();
// Holds the script until the named gate opens.
GenerationEvent wait_for_gate(const std::string& name);
EventScript tokens_then_done(const std::vector<std::string>& tokens,
                             const std::string& finish_reason = "stop");

struct TurnServerOptions {
  bool auto_web = false;
  std::string search_controller = "serviceable_v1";
  // The model is loaded (through a finished warm-up) before the first request.
  bool preload = true;
  std::optional<long long> max_tokens;
  // Replaces the engine for model jobs when set.
  JobSubmitter submitter;
  WebTurnControllers web_turns;
  // The process's search client (none when null).
  std::shared_ptr<const WebSearchClient> web_search;
  // Watches the engine's worker (none when null).
  std::shared_ptr<JobObserver> job_observer;
  ModelRunTiming model_run_timing;
};

// One event-stream answer read to its end.
struct SseReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // everything after the head, byte for byte
  std::vector<Json> events;
  std::vector<std::string> comments;

  std::vector<std::string> types() const;
  // The events of one type, in order.
  std::vector<Json> of_type(const std::string& type) const;
  const Json& last() const;
  // The "content" of every "chunk", joined.
  std::string streamed_text() const;
};

inline TurnServerOptions unloaded_model() {
  TurnServerOptions options;
  options.preload = false;
  return options;
}
inline TurnServerOptions scripted_model(JobSubmitter submitter) {
  TurnServerOptions options;
  options.submitter = std::move(submitter);
  return options;
}

// Splits an event-stream body into data events and comments.
void parse_sse_body(const std::string& body, SseReply& reply);

class TurnServer {
 public:
  explicit TurnServer(TurnServerOptions options = {});
  ~TurnServer();

  std::shared_ptr<FakeModelRuntime> runtime = std::make_shared<FakeModelRuntime>();

  AppState& state() { return *context_->state; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  HttpReply send(const std::string& method, const std::string& target, const std::string& body = "",
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // POST /api/chat with this JSON body, read to the end of the stream.
  SseReply chat_body(const Json& body,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  SseReply chat(const std::string& message, std::optional<long long> thread_id = std::nullopt);

  // Stops accepting; running request threads are not waited for.
  void stop();
  // True once `count` requests have been answered in all (their handlers returned).
  bool wait_for_requests_done(size_t count,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

 private:
  TempDir dir_;
  std::shared_ptr<HandlerContext> context_;
  std::shared_ptr<HttpServer> server_;
  std::thread serving_;
  uint16_t port_ = 0;
  struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
  };
  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
};

// A raw chat request on its own connection, read as the frames arrive.
class SseClient {
 public:
  SseClient(uint16_t port, const Json& body);
  ~SseClient();
  // Reads until an event of this type arrived (true) or the time ran out / the stream ended.
  bool wait_for_event(const std::string& type,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Reads to the end of the stream.
  void read_to_end(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Closes the connection at once, as an aborted fetch does.
  void hang_up();
  const SseReply& reply();

 private:
  bool read_some(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string raw_;
  bool ended_ = false;
  SseReply reply_;
};

// A real backend executable copied into `folder` (beside a stub page) and started on a free
// loopback port with `model`, answering at most 24 tokens in a 1,024-token context without web
// searches; `extra` adds to the environment or overrides it. Wait for "running at" on stdout.
struct RealBackend {
  uint16_t port = 0;
  std::unique_ptr<ChildUnderTest> child;
};
RealBackend start_real_backend(const std::filesystem::path& exe,
                               const std::filesystem::path& folder,
                               const std::filesystem::path& model,
                               const std::map<std::string, std::string>& extra = {});

// Installs the process settings on first use, with search traces in a temporary folder of
// this test program, and returns that folder.
std::filesystem::path installed_test_trace_folder();

std::vector<std::string> keys_of(const Json& object);

}  // namespace kestrane::testing
