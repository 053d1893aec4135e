/*
 * Serves chat requests from a handler inside the test process and reads the answers back as parsed
 * events. TurnServer builds the state, optionally loads the model, and then serves on a thread of
 * its own. A submitter from ScriptedJobs, passed in through the options, replaces the engine's
 * jobs with threads that feed scripted events into a queue. Scripts are taken in the order they
 * were added, so they must be added before the request that is to use them. SseClient parses
 * everything received so far after each read, which lets a test look at a stream that is still
 * open.
 */
#include "tests/server/turn/turn_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/server/routes.h"
#include "backend/server/server_settings.h"
#include "backend/server/version_metadata.h"

namespace kestrane::testing {

// The folder must exist and hold no KestraneBackend yet, as copy_file fails on a missing folder or
// an existing target. The function returns as soon as the child is started, without waiting for it
// to listen.
RealBackend start_real_backend(const std::filesystem::path& exe,
                               const std::filesystem::path& folder,
                               const std::filesystem::path& model,
                               const std::map<std::string, std::string>& extra) {
  std::filesystem::copy_file(exe, folder / "KestraneBackend");
  std::filesystem::create_directories(folder / "web");
  // The temporary stream is closed at the end of this statement, so the page is on disk before the
  // child starts.
  std::ofstream(folder / "web" / "index.html") << "<!doctype html><p>page</p>";
  RealBackend backend;
  backend.port = free_local_port();
  auto env = base_environment();
  env["OPEN_BROWSER"] = "0";
  env["MODEL"] = model.string();
  env["CHAT_DB"] = (folder / "chats.sqlite").string();
  env["MAX_TOKENS"] = "24";
  env["MODEL_CONTEXT_SIZE"] = "1024";
  env["AUTO_WEB"] = "0";
  // Applied last so that a caller's value wins: an extra MAX_TOKENS of "8" replaces the "24"
  // above.
  for (const auto& [key, value] : extra) env[key] = value;
  backend.child = std::make_unique<ChildUnderTest>(
      (folder / "KestraneBackend").string(),
      std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(backend.port)}, env);
  return backend;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// An event without a type gives an empty string, so the positions here match those in events.
std::vector<std::string> SseReply::types() const {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.value("type", ""));
  return out;
}

std::vector<Json> SseReply::of_type(const std::string& type) const {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

// With no events this returns a static null value, so the reference is valid even then. A
// reference to a real event lasts only until the reply is parsed again.
const Json& SseReply::last() const {
  static const Json none;
  return events.empty() ? none : events.back();
}

std::string SseReply::streamed_text() const {
  std::string text;
  for (const Json& e : of_type("chunk")) text += e["content"].get<std::string>();
  return text;
}

// Starts afresh each time, so it can be called again with a longer body without doubling events.
// Text after the last blank line is an unfinished frame and is left for a later call. With ":
// keep-alive\n\ndata: {" the first frame ends at 12, the comment is "keep-alive", and parsing
// resumes at 14 and stops there.
void parse_sse_body(const std::string& body, SseReply& reply) {
  reply.events.clear();
  reply.comments.clear();
  size_t pos = 0;
  for (;;) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    if (frame.rfind(": ", 0) == 0) {
      reply.comments.push_back(frame.substr(2));
    } else if (frame.rfind("data: ", 0) == 0) {
      JsonParse parsed = json_loads(frame.substr(6));
      // A complete frame must hold valid JSON and start with one of the two known prefixes.
      // Throwing makes a malformed stream fail the test at once.
      if (!parsed.ok) throw std::runtime_error("bad data frame: " + frame);
      reply.events.push_back(parsed.value);
    } else {
      throw std::runtime_error("unexpected frame: " + frame);
    }
  }
}

GenerationEvent token(std::string text) { return {EVENT_TOKEN, std::move(text)}; }

// Apart from the token count and the finish reason the figures are fixed, so tests can compare
// them exactly.
GenerationEvent done_with_stats(long long generation_tokens, const std::string& finish_reason) {
  Json stats = {{"prompt_tokens", 10}, {"generation_tokens", generation_tokens},
                {"prompt_tps", 100.0}, {"generation_tps", 20.0},
                {"peak_memory", 1.5},  {"finish_reason", finish_reason}};
  return {EVENT_DONE, Json{{"stats", stats}, {"persist", false}}};
}

// The payload is a plain string, so a reader of this event finds neither stats nor a persist flag.
GenerationEvent done_without_record() { return {EVENT_DONE, "finished"}; }

GenerationEvent wait_for_gate(const std::string& name) { return {"gate", name}; }

// The count in the stats is the number of strings given: {"a", "b"} makes three events, with
// generation_tokens at 2.
EventScript tokens_then_done(const std::vector<std::string>& tokens,
                             const std::string& finish_reason) {
  EventScript script;
  for (const std::string& t : tokens) script.push_back(token(t));
  script.push_back(done_with_stats(static_cast<long long>(tokens.size()), finish_reason));
  return script;
}

void ScriptedJobs::add(EventScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

std::vector<ScriptedJobs::Call> ScriptedJobs::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t ScriptedJobs::call_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

// Making the gate on first request lets the test and the script ask in either order and still
// share one event. A gate that was set stays in the map, so a later script using the same name
// gets that same gate.
std::shared_ptr<Event> ScriptedJobs::gate(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Event>& gate = gates_[name];
  if (!gate) gate = std::make_shared<Event>();
  return gate;
}

// The returned function uses this object on each call, so the ScriptedJobs must outlive its use.
// The feeding thread holds only shared or moved data and may run on after the object is gone.
JobSubmitter ScriptedJobs::submitter() {
  return [this](const std::vector<ChatMessage>& completed, const std::string& model_text,
                const Json& options, const std::optional<std::string>& system_prompt) {
    auto events = std::make_shared<EventQueue>();
    auto stop = std::make_shared<Event>();
    EventScript script;
    {
      // Recording the call and taking its script under one lock keeps them paired: call number n
      // gets script number n, even with requests on several threads.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({completed, model_text, options, system_prompt, stop});
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = {done_with_stats(0)};
      }
    }
    // Gates are looked up here, after the lock is released, because gate() takes the same
    // non-recursive mutex. Doing it before the thread starts also keeps the thread from touching
    // this object.
    std::vector<std::shared_ptr<Event>> held;
    for (const GenerationEvent& event : script) {
      if (event.kind == "gate") held.push_back(gate(event.payload.get<std::string>()));
    }
    std::thread([events, stop, script = std::move(script), held = std::move(held)] {
      bool ended = false;
      // Counts the gates passed so far. held was filled in script order, so the second gate event
      // waits on held[1].
      size_t next_gate = 0;
      for (const GenerationEvent& event : script) {
        if (event.kind == "gate") {
          // The result is ignored: a gate that nobody opens delays the feed but does not end it.
          // Gate events themselves are not put on the queue.
          held[next_gate++]->wait_for(std::chrono::seconds(10));
          continue;
        }
        events->put(event);
        // Events scripted after a terminal one are dropped, so the queue ends with it.
        if (event.is_terminal()) {
          ended = true;
          break;
        }
      }
      if (!ended) {
        stop->wait_for(std::chrono::seconds(10));
        events->put({EVENT_STOPPED, nullptr});
      }
    }).detach();
    return JobHandle(events, stop);
  };
}

namespace {

// The length is taken from the dumped text in bytes, so a message with multi-byte characters is
// still sent whole.
std::string chat_request(uint16_t port, const Json& body) {
  std::string text = json_dumps(body);
  return request_text(
      "POST", "/api/chat", port,
      {"Content-Type: application/json", "Content-Length: " + std::to_string(text.size())}, text);
}

// Status, headers and body of a raw HTTP answer.
void split_answer(const std::string& raw, SseReply& reply) {
  // Until the blank line after the headers has arrived the reply is left as it was, so status
  // stays 0 on a partial head.
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  std::vector<std::string> lines = split(raw.substr(0, head_end), "\r\n");
  if (lines.empty()) return;
  std::vector<std::string> status = split(lines[0], " ", 2);
  // For "HTTP/1.1 200 OK" the second piece starts with the code, and stoi reads 200 from its
  // leading digits.
  if (status.size() >= 2) reply.status = std::stoi(status[1]);
  // The same answer is split again each time more of it arrives, and without this the headers
  // would pile up as duplicates.
  reply.headers.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers.emplace_back(lines[i].substr(0, colon), strip(lines[i].substr(colon + 1)));
  }
  reply.body = raw.substr(head_end + 4);
  parse_sse_body(reply.body, reply);
}

}  // namespace

// The order matters: the page and state come first, then the warm-up, then the listening socket,
// and the serving thread last, when the context is complete.
TurnServer::TurnServer(TurnServerOptions options) {
  auto web = dir_.path() / "web";
  std::filesystem::create_directories(web);
  std::ofstream(web / "index.html") << "<p>chat</p>";

  ServerOptions args;
  args.model = "/models/gemma-4-e4b-it-4bit";
  args.system = "Be brief.";
  args.warm_model = false;
  args.chat_db = (dir_.path() / "chats.sqlite").string();
  args.auto_web = options.auto_web;
  args.search_controller = options.search_controller;
  if (options.max_tokens) args.max_tokens = *options.max_tokens;
  context_ = std::make_shared<HandlerContext>();
  // The warm-up is seen to its end through a watch of the worker of our own, passing every
  // call on to the test's observer.
  struct Relay : JobObserver {
    std::shared_ptr<JobObserver> next;
    Event first_finished;
    void job_queued(const GenerationJob& job) override {
      if (next) next->job_queued(job);
    }
    void job_taken(const GenerationJob& job) override {
      if (next) next->job_taken(job);
    }
    void job_finished() override {
      // Set before the call is passed on. Later jobs set it again, but only the warm-up wait below
      // looks at it.
      first_finished.set();
      if (next) next->job_finished();
    }
    void worker_stopped() override {
      if (next) next->worker_stopped();
    }
  };
  auto relay = std::make_shared<Relay>();
  relay->next = options.job_observer;
  AppStateSeams seams;
  // The relay goes in with the state's construction, so it is in place before the warm-up is
  // started and cannot miss its end.
  seams.job_observer = relay;
  context_->state = std::make_shared<AppState>(args, runtime, options.web_search, true, seams);
  context_->routes = &server_routes();
  context_->static_dir = web;
  context_->job_submitter = options.submitter;
  context_->web_turns = options.web_turns;
  context_->model_run_timing = options.model_run_timing;
  if (options.preload) {
    context_->state->engine->start_warmup();
    // A finished job does not prove a loaded model, so the status is checked as well. A failure
    // throws before the serving thread exists, so there is no thread to join.
    if (!relay->first_finished.wait_for(std::chrono::seconds(10)) ||
        context_->state->engine->model_status()["loaded"] != true) {
      throw std::runtime_error("the fake model did not load");
    }
  }
  HttpServerConfig config;
  // Port 0 lets the system pick a free port, which is read back below. Several servers can then
  // run at once.
  config.port = 0;
  config.reserved_for = is_health_request;  // as the backend sets it
  HttpRequestHandler handler = make_request_handler(context_);
  // The counter is captured as a shared pointer instead of through this, because a request thread
  // may still be running when the TurnServer is destroyed. It goes up only after the handler has
  // returned.
  server_ = std::make_shared<HttpServer>(
      config, [handler, finished = finished_](HttpConnection& connection) {
        handler(connection);
        {
          std::lock_guard<std::mutex> lock(finished->mutex);
          ++finished->count;
        }
        finished->changed.notify_all();
      });
  // The real port is known only after binding, and the handler's context must have it before
  // requests are served.
  context_->port = server_->bound_port();
  context_->loopback_bind = server_->bound_to_loopback();
  port_ = server_->bound_port();
  serving_ = std::thread([server = server_] { server->serve_forever(); });
}

TurnServer::~TurnServer() { stop(); }

// The shutdown must come before the join, as serve_forever would otherwise keep the thread busy.
// After the join the thread is no longer joinable, so a second call, such as the destructor's,
// does nothing.
void TurnServer::stop() {
  if (serving_.joinable()) {
    server_->shutdown();
    serving_.join();
  }
}

// The count runs over the server's whole life: after two finished requests, wait for 3 to see the
// next one. If the number is already reached it returns at once.
bool TurnServer::wait_for_requests_done(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(finished_->mutex);
  return finished_->changed.wait_for(lock, limit, [&] { return finished_->count >= count; });
}

HttpReply TurnServer::send(const std::string& method, const std::string& target,
                           const std::string& body, std::chrono::milliseconds timeout) {
  std::vector<std::string> extra;
  // A POST without a body still states its length, as 0.
  if (!body.empty() || method == "POST") {
    extra.push_back("Content-Length: " + std::to_string(body.size()));
  }
  return http_exchange(port_, request_text(method, target, port_, extra, body), timeout);
}

// Throws if the stream is still open when the time is up, so a returned reply is one whose
// connection has ended.
SseReply TurnServer::chat_body(const Json& body, std::chrono::milliseconds timeout) {
  SseClient client(port_, body);
  client.read_to_end(timeout);
  return client.reply();
}

SseReply TurnServer::chat(const std::string& message, std::optional<long long> thread_id) {
  Json body = Json::object();
  body["message"] = message;
  // The key is left out, not sent as null, when no thread is given.
  if (thread_id) body["thread_id"] = *thread_id;
  return chat_body(body);
}

SseClient::SseClient(uint16_t port, const Json& body) : fd_(connect_loopback(port)) {
  std::string request = chat_request(port, body);
  // The request must go out in one send, and a short count is treated as failure. MSG_NOSIGNAL
  // turns a closed peer into an error return where SIGPIPE would end the test program.
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("could not send the chat request");
  }
}

SseClient::~SseClient() {
  if (fd_ >= 0) ::close(fd_);
}

// False means either that the time ran out or that the stream ended, and ended_ tells the two
// apart. A single call takes at most 16384 bytes.
bool SseClient::read_some(std::chrono::milliseconds limit) {
  if (ended_ || fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buffer[16384];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buffer, static_cast<size_t>(n));
  // The whole answer is parsed again from the start, so a frame cut between two reads appears once
  // its last part is in.
  split_answer(raw_, reply_);
  return true;
}

// Events received earlier count too, so a second wait for the same type returns at once without
// reading. To wait for a further one, look at the reply's events.
bool SseClient::wait_for_event(const std::string& type, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const Json& e : reply_.events) {
      if (e.value("type", "") == type) return true;
    }
    // Worked out anew on each pass, so many small reads share one limit. The events are searched
    // before this check, so those of the last read are not missed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ended_) return false;
    read_some(left);
  }
}

// An end of stream and a receive error both finish the loop; only running out of time throws.
void SseClient::read_to_end(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the event stream did not end in time");
    read_some(left);
  }
}

void SseClient::hang_up() {
  if (fd_ < 0) return;
  // A plain close, as a browser does when a fetch is aborted: the server sees end of file.
  ::close(fd_);
  // The -1 keeps the destructor from closing the descriptor twice, and ended_ makes later reads
  // return at once. What was received before stays in the reply.
  fd_ = -1;
  ended_ = true;
}

const SseReply& SseClient::reply() { return reply_; }

// The static folder lives until the program exits, so every caller gets the same path. Settings
// that are already installed are left as they are.
std::filesystem::path installed_test_trace_folder() {
  static TempDir dir;
  std::filesystem::path folder = dir.path() / "search-traces";
  if (!process_settings_installed()) {
    ProcessSettings settings;
    settings.process_started_at = now_iso_ms();
    // The clock gives milliseconds and this field takes seconds: 2500 becomes 2.5.
    settings.process_started_monotonic = current_clock().monotonic_ms() / 1000.0;
    settings.trace_dir = folder;
    settings.server_code_metadata = unavailable_version_metadata();
    install_process_settings(settings);
  }
  return folder;
}

}  // namespace kestrane::testing
