/*
 * Runs warm-ups and generations one at a time on a single background thread. Callers put jobs on a
 * queue; the worker passes the session's events through a telemetry hook to the job's own event
 * queue, which the requester reads through a JobHandle. The engine and the detached worker share
 * ownership of a Core that holds the session, the queue, the load status and the start-up
 * milestones. load_lock guards the status and milestones, and current_mutex guards the stop signal
 * of the running job. Shutdown puts a sentinel on the queue, signals the running job and waits for
 * a limited time.
 */
#include "backend/server/gemma_engine.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/common/clock.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/model_runtime_factory.h"

namespace kestrane {
namespace {

constexpr const char* STARTUP_MILESTONES[] = {
    "warmup_enqueued", "warmup_started", "base_model_loaded", "draft_model_loaded", "model_ready"};

// Monotonic instants are kept in milliseconds, as the clock gives them, so a difference is
// exact before it is rounded (a wait of exactly 0.25 ms reads 0.2).
double monotonic_now() { return current_clock().monotonic_ms(); }

// later - earlier, one decimal.
double ms_between(double earlier, double later) { return round_ms(later - earlier); }

void say_on_stderr(const std::string& line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Lets callers search a payload for a phrase whatever its JSON type; asking a value that is not a
// string for its string would throw.
std::string payload_text(const Json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  if (payload.is_null()) return "None";
  return payload.dump();
}

// A "dequeued_monotonic" that is missing or zero counts as the instant itself.
double dequeue_reference(const Json& runtime, double instant) {
  auto it = runtime.find("dequeued_monotonic");
  if (it == runtime.end() || !it->is_number()) return instant;
  const double value = it->get<double>();
  return value == 0.0 ? instant : value;
}

}  // namespace

// --- ForwardingEventSink ---------------------------------------------------------------------

ForwardingEventSink::ForwardingEventSink(std::shared_ptr<EventQueue> target, Transform transform)
    : target_(std::move(target)), transform_(std::move(transform)) {}

// The terminal flag is read before the event is moved away, and recorded only after the put
// succeeded. If the transform or the put throws, terminal_delivered_ stays false and the worker
// knows that the requester still needs an answer.
void ForwardingEventSink::put(GenerationEvent item) {
  GenerationEvent out = transform_ ? transform_(std::move(item)) : std::move(item);
  const bool terminal = out.is_terminal();
  target_->put(std::move(out));
  if (terminal) terminal_delivered_ = true;
}

// The callable captures this sink by pointer, so the sink must outlive every use of it.
EventSink ForwardingEventSink::sink() {
  return [this](GenerationEvent item) { put(std::move(item)); };
}

// --- JobHandle ------------------------------------------------------------------------------

JobHandle::JobHandle(std::shared_ptr<EventQueue> events, std::shared_ptr<Event> stop_event)
    : events_(std::move(events)), stop_event_(std::move(stop_event)) {}

// Dropping a handle cancels its unfinished job, so destruction may block for up to drain_limit_.
JobHandle::~JobHandle() { release(); }

JobHandle::JobHandle(JobHandle&& other) noexcept
    : events_(std::move(other.events_)),
      stop_event_(std::move(other.stop_event_)),
      drain_limit_(other.drain_limit_),
      finished_(other.finished_) {}

JobHandle& JobHandle::operator=(JobHandle&& other) noexcept {
  if (this != &other) {
    // The job held so far is cancelled before the new one moves in. The self-assignment test above
    // keeps a handle from cancelling its own job.
    release();
    events_ = std::move(other.events_);
    stop_event_ = std::move(other.stop_event_);
    drain_limit_ = other.drain_limit_;
    finished_ = other.finished_;
  }
  return *this;
}

void JobHandle::release() noexcept {
  // Cancelling reads from the queue and may throw, which would end the process inside a noexcept
  // function. The error is dropped and both pointers are released either way.
  try {
    if (events_) cancel();
  } catch (...) {
  }
  events_.reset();
  stop_event_.reset();
}

// Events read through next() and next_for() pass here, so finished_ tells cancel() that the
// terminal event has been consumed and there is nothing left to wait for.
GenerationEvent JobHandle::seen(GenerationEvent event) {
  if (event.is_terminal()) finished_ = true;
  return event;
}

// Waits without a time limit and needs a handle that still holds its queue: after detach() or a
// move, events_ is null.
GenerationEvent JobHandle::next() { return seen(events_->get()); }

std::optional<GenerationEvent> JobHandle::next_for(std::chrono::milliseconds timeout) {
  std::optional<GenerationEvent> event = events_->get_for(timeout);
  if (event) seen(*event);
  return event;
}

void JobHandle::stop() {
  if (stop_event_) stop_event_->set();
}

bool JobHandle::stop_requested() const { return stop_event_ && stop_event_->is_set(); }

bool JobHandle::cancel() {
  // A handle that is finished, detached or moved from returns at once and signals nothing.
  if (!events_ || finished_) return finished_;
  stop();
  // Bounded: the worker may be stuck in a long step, and the requester must not wait on it.
  const auto deadline = std::chrono::steady_clock::now() + drain_limit_;
  while (!finished_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Events read here are thrown away; only the terminal one matters. Each wait gets just the
    // time that is left, so a steady flow of tokens cannot stretch the total beyond the limit.
    if (left.count() <= 0 || !next_for(left)) break;
  }
  return finished_;
}

// Hands the queue to the caller and lets go of the stop event without setting it. With events_ now
// null, destroying the handle no longer cancels the job.
std::shared_ptr<EventQueue> JobHandle::detach() {
  std::shared_ptr<EventQueue> events = std::move(events_);
  stop_event_.reset();
  return events;
}

// --- the shared core -------------------------------------------------------------------------

// Everything the worker touches; the worker thread holds it alive on its own, so the engine
// object may go away while a job still runs.
struct GemmaEngine::Core {
  Core(const ServerOptions& args, std::shared_ptr<ModelRuntime> runtime,
       std::shared_ptr<JobObserver> job_observer)
      : session(std::move(runtime), session_settings_from(args)),
        observer(std::move(job_observer)) {}

  GemmaSession session;
  JobQueue jobs;
  // Guards the load fields and startup_events. It is recursive because start_warmup() calls
  // record_startup_event() while holding it.
  mutable std::recursive_mutex load_lock;
  std::string load_state = "idle";
  std::string load_message = LOAD_MESSAGE_IDLE;
  std::string load_error;
  Json startup_events = Json::object();  // first-record order
  // This and the instant below are set by the engine's constructor before the worker starts and
  // only read afterwards, so they need no lock.
  std::string process_started_at;
  double process_started_monotonic_ms = 0.0;

  // The job being run, so shutdown can ask it to stop.
  std::mutex current_mutex;
  // Null between jobs; serve() sets it when a job begins and clears it when the job ends, both
  // under current_mutex.
  std::shared_ptr<Event> current_stop;
  std::shared_ptr<JobObserver> observer;  // may be null
  Event worker_finished;

  // --- telemetry ---

  void record_startup_event(const std::string& name) {
    // Taken before the lock, so time spent waiting for the lock does not count towards the
    // milestone.
    const double instant = monotonic_now();
    std::lock_guard<std::recursive_mutex> lock(load_lock);
    // The first record of a milestone stands; a later load does not move it.
    if (startup_events.contains(name)) return;
    Json record = Json::object();
    record["at"] = trace_timestamp();
    record["since_process_start_ms"] = ms_between(process_started_monotonic_ms, instant);
    startup_events[name] = std::move(record);
  }

  bool draft_configured() const { return session.settings().has_drafter(); }

  // Reads load progress from the wording of status events, so a change to those texts stops the
  // milestones. A mention of the MTP drafter marks the base model as loaded. "Model loaded" fills
  // in the base milestone if it is still absent, adds the drafter's when one is configured, and
  // marks the model ready. The event itself is returned unchanged.
  GenerationEvent record_model_load_event(GenerationEvent item) {
    if (item.kind != EVENT_STATUS) return item;
    const std::string text = payload_text(item.payload);
    if (contains(text, "MTP drafter")) {
      record_startup_event("base_model_loaded");
    } else if (contains(text, "Model loaded")) {
      record_startup_event("base_model_loaded");
      if (draft_configured()) record_startup_event("draft_model_loaded");
      record_startup_event("model_ready");
    }
    return item;
  }

  // Called for each event of a job on its way to the requester. Timing builds up in
  // job.runtime_timing from one event to the next, and a "done" event with an object payload
  // carries the finished record out inside its stats.
  GenerationEvent generation_event(GenerationJob& job, GenerationEvent item) {
    item = record_model_load_event(std::move(item));
    Json runtime = job.runtime_timing.is_object() ? std::move(job.runtime_timing) : Json::object();
    const double instant = monotonic_now();

    if (item.kind == EVENT_STATUS && contains(payload_text(item.payload), "Model loaded")) {
      if (!runtime.contains("model_ready_at")) runtime["model_ready_at"] = trace_timestamp();
      // The load counts against this job only if the model was not loaded at submission; a missing
      // or non-boolean flag counts as not loaded. A job dequeued at 1000.0 whose model is ready at
      // 3500.0 gets 2500.0 ms.
      auto submitted_loaded = runtime.find("model_loaded_at_submit");
      if (submitted_loaded == runtime.end() || !submitted_loaded->is_boolean() ||
          !submitted_loaded->get<bool>()) {
        runtime["model_load_inside_generation_ms"] =
            ms_between(dequeue_reference(runtime, instant), instant);
      }
    } else if (item.kind == EVENT_TOKEN && !runtime.contains("first_token_at")) {
      // Only the first token gets here, since the key exists afterwards. Submitted at 1000.0,
      // dequeued at 1400.0 and first token at 1900.0 give 900.0 ms from submission and 500.0 ms
      // from dequeue.
      runtime["first_token_at"] = trace_timestamp();
      runtime["submit_to_first_token_ms"] = ms_between(job.submitted_monotonic, instant);
      runtime["dequeue_to_first_token_ms"] =
          ms_between(dequeue_reference(runtime, instant), instant);
    }

    if (item.is_terminal()) {
      runtime["finished_at"] = trace_timestamp();
      runtime["submit_to_finish_ms"] = ms_between(job.submitted_monotonic, instant);
      // A raw clock reading that served only for the differences above, so it is removed before
      // the record goes out.
      runtime.erase("dequeued_monotonic");
      if (item.kind == EVENT_DONE && item.payload.is_object()) {
        // Changes are made on a copy because the stats iterator below points into item.payload,
        // which must stay as it is until the statistics have been read.
        Json payload = item.payload;
        auto stats = item.payload.find("stats");
        // The normalised statistics keep a fixed set of keys; the count of prompt tokens
        // evaluated (not taken from the prompt cache) travels in the timing record instead.
        if (stats != item.payload.end() && stats->is_object()) {
          auto evaluated = stats->find("prompt_evaluated_tokens");
          if (evaluated != stats->end() && evaluated->is_number_integer()) {
            runtime["prompt_evaluated_tokens"] = *evaluated;
          }
        }
        // Missing stats go in as null, so the payload leaves with a "stats" entry that holds the
        // timing in either case. The timing is copied here, not moved, because the job gets it
        // back below.
        Json normalised = trace_generation_stats(stats == item.payload.end() ? Json() : *stats);
        normalised["runtime_timing"] = runtime;
        payload["stats"] = std::move(normalised);
        item.payload = std::move(payload);
      }
    }
    job.runtime_timing = std::move(runtime);
    return item;
  }

  // Copies the milestones under the lock and does the arithmetic outside it. A span appears only
  // when both of its ends were recorded, so without a drafter there is no draft load time. Warm-up
  // started at 120.0, base loaded at 2120.0 and ready at 2500.0 give a base load of 2000.0 ms and
  // a start-to-ready time of 2380.0 ms.
  Json startup_telemetry() const {
    Json events;
    {
      std::lock_guard<std::recursive_mutex> lock(load_lock);
      events = startup_events;
    }
    auto at = [&](const char* name) -> std::optional<double> {
      auto it = events.find(name);
      if (it == events.end() || !it->is_object()) return std::nullopt;
      auto ms = it->find("since_process_start_ms");
      if (ms == it->end() || !ms->is_number()) return std::nullopt;
      return ms->get<double>();
    };
    const auto enqueued = at("warmup_enqueued"), started = at("warmup_started"),
               base = at("base_model_loaded"), draft = at("draft_model_loaded"),
               ready = at("model_ready");
    Json telemetry = Json::object();
    telemetry["process_started_at"] = process_started_at;
    // The milestones must have been looked up by now: this move empties the object that the lookup
    // reads.
    telemetry["events"] = std::move(events);
    auto span = [&](const char* key, std::optional<double> from, std::optional<double> to) {
      if (from && to) telemetry[key] = round_ms(*to - *from);
    };
    span("warmup_queue_wait_ms", enqueued, started);
    span("base_model_load_ms", started, base);
    span("draft_model_load_ms", base, draft);
    span("warmup_start_to_ready_ms", started, ready);
    // Milestones already count from the start of the process, so this one needs no subtraction.
    if (ready) telemetry["startup_to_ready_ms"] = round_ms(*ready);
    return telemetry;
  }

  // --- load status ---

  void set_load_status(const std::string& state, const std::string& message,
                       const std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(load_lock);
    load_state = state;
    load_message = message;
    load_error = error;
  }

  // Takes back a "loading" that no job will complete after a stop. "ready" and "error" stay,
  // because they describe something that did happen.
  void reset_cancelled_unloaded_load_status() {
    std::lock_guard<std::recursive_mutex> lock(load_lock);
    if (load_state != "loading") return;
    load_state = "idle";
    load_message = LOAD_MESSAGE_IDLE;
    load_error.clear();
  }

  std::string current_load_state() const {
    std::lock_guard<std::recursive_mutex> lock(load_lock);
    return load_state;
  }

  // Copies the stored status under the lock, then asks the session with the lock released, so the
  // reply joins readings from slightly different moments.
  Json model_status() const {
    std::string state, message, error;
    {
      std::lock_guard<std::recursive_mutex> lock(load_lock);
      state = load_state;
      message = load_message;
      error = load_error;
    }
    const bool base_loaded = session.base_loaded();
    const bool loaded = session.is_loaded();
    // The session has the last word: a loaded model is reported as ready even if the stored state
    // lags behind or holds an old error. Only the reply changes, not the stored fields.
    if (loaded && state != "ready") {
      state = "ready";
      message = LOAD_MESSAGE_READY;
      error.clear();
    }
    const GemmaSessionSettings settings = session.settings();
    const std::optional<std::string> resolved = session.resolved_draft_kind();
    Json status = Json::object();
    status["state"] = state;
    status["message"] = message;
    status["loaded"] = loaded;
    status["base_loaded"] = base_loaded;
    status["error"] = error;
    status["draft_model_path"] = settings.draft_model ? Json(*settings.draft_model) : Json(nullptr);
    // The kind the session settled on goes before the configured one; an empty text counts as not
    // settled.
    if (resolved && !resolved->empty()) {
      status["draft_kind"] = *resolved;
    } else {
      status["draft_kind"] = settings.draft_kind ? Json(*settings.draft_kind) : Json(nullptr);
    }
    status["draft_loaded"] = session.draft_loaded();
    return status;
  }

  // --- work ---

  void start_warmup() {
    {
      std::lock_guard<std::recursive_mutex> lock(load_lock);
      // Test and change happen under one lock, so two callers at once queue only one warm-up.
      // After an "error" a new call tries again.
      if (load_state == "loading" || load_state == "ready") return;
      load_state = "loading";
      load_message = LOAD_MESSAGE_LOADING;
      load_error.clear();
      record_startup_event("warmup_enqueued");
    }
    jobs.put(std::make_shared<WarmupJob>());
  }

  JobHandle submit(std::vector<ChatMessage> completed, std::string model_text,
                   Json generation_options, std::optional<std::string> system_prompt_override) {
    auto job = std::make_shared<GenerationJob>();
    // Taken before the state may change to "loading" below, so the timing record shows what the
    // job found, such as "idle" for the job that sets off the load.
    const Json status = model_status();
    job->submitted_monotonic = monotonic_now();
    job->submitted_at = trace_timestamp();
    Json timing = Json::object();
    timing["submitted_at"] = job->submitted_at;
    timing["model_state_at_submit"] = get(status, "state");
    timing["model_loaded_at_submit"] = truthy(get(status, "loaded"));
    timing["base_model_loaded_at_submit"] = truthy(get(status, "base_loaded"));
    timing["draft_model_loaded_at_submit"] = truthy(get(status, "draft_loaded"));
    const std::string state = text_of(get(status, "state"));
    // Shows "loading" from the moment of submission, although the job may still wait in the queue.
    // If it is stopped before the model loads, serve() or run_generation() takes the state back.
    if (state == "idle" || state == "error") {
      set_load_status("loading", LOAD_MESSAGE_LOADING, "");
    }
    job->completed = std::move(completed);
    job->model_text = std::move(model_text);
    job->generation_options = std::move(generation_options);
    job->system_prompt_override = std::move(system_prompt_override);
    job->runtime_timing = std::move(timing);
    JobHandle handle(job->events, job->stop_event);
    // The put below gives the job pointer away, and the worker may finish with the job at once;
    // this second reference keeps it alive for the observer.
    std::shared_ptr<const GenerationJob> queued = job;
    jobs.put(std::move(job));
    // The worker can already be running the job here, so an observer may hear job_taken before
    // job_queued.
    if (observer) observer->job_queued(*queued);
    return handle;
  }

  // A failed load ends up in the load status and on stderr, and the worker carries on. The "error"
  // state lets a later warm-up or submission try again.
  void run_warmup(WarmupJob& job) noexcept {
    try {
      record_startup_event("warmup_started");
      set_load_status("loading", LOAD_MESSAGE_LOADING, "");
      ForwardingEventSink sink(job.events, [this](GenerationEvent item) {
        return record_model_load_event(std::move(item));
      });
      session.ensure_loaded(sink.sink());
      set_load_status("ready", LOAD_MESSAGE_READY, "");
    } catch (...) {
      const std::string text = current_error_text();
      say_on_stderr(WARMUP_FAILED_PREFIX + text);
      // Storing the texts copies strings and may throw, which must not leave this noexcept
      // function.
      try {
        set_load_status("error", LOAD_MESSAGE_FAILED, text);
      } catch (...) {
      }
    }
  }

  void run_generation(GenerationJob& job, ForwardingEventSink& sink) {
    const double dequeued = monotonic_now();
    Json runtime = job.runtime_timing.is_object() ? std::move(job.runtime_timing) : Json::object();
    runtime["dequeued_at"] = trace_timestamp();
    // Kept as a raw clock value because generation_event() measures the load and the first token
    // from it.
    runtime["dequeued_monotonic"] = dequeued;
    runtime["queue_wait_ms"] = ms_between(job.submitted_monotonic, dequeued);
    const bool loaded = session.is_loaded();
    runtime["model_loaded_at_dequeue"] = loaded;
    runtime["base_model_loaded_at_dequeue"] = session.base_loaded();
    runtime["draft_model_loaded_at_dequeue"] = session.draft_loaded();
    if (!loaded) {
      runtime["model_load_started_at"] = trace_timestamp();
    } else {
      runtime["model_load_inside_generation_ms"] = 0.0;
    }
    // Has to be back in the job before generate() runs, because each event it sends reads and
    // extends this record.
    job.runtime_timing = std::move(runtime);
    if (!loaded) set_load_status("loading", LOAD_MESSAGE_LOADING, "");

    session.generate(job.completed, job.model_text, *job.stop_event, sink.sink(),
                     /*persist=*/false, job.generation_options, job.system_prompt_override);

    // The session's own state decides the final status, not the events it sent. The stop flag is
    // tested before the failure case, so a load cut short by a cancel returns to "idle" instead of
    // being shown as failed. An error state that is already set keeps its message.
    const bool stopped = job.stop_event->is_set();
    const bool now_loaded = session.is_loaded();
    if (now_loaded) {
      set_load_status("ready", LOAD_MESSAGE_READY, "");
    } else if (stopped) {
      reset_cancelled_unloaded_load_status();
    } else if (current_load_state() == "loading") {
      set_load_status("error", LOAD_MESSAGE_FAILED_IN_GENERATION, "");
    }
  }

  // Puts an "error" on the job's queue, through the telemetry hook when that works.
  bool deliver_error(GenerationJob& job, const std::string& text) noexcept {
    try {
      job.events->put(generation_event(job, error_event(text)));
      return true;
    } catch (...) {
    }
    // The hook may be the very thing that threw, so the second attempt sends the bare error
    // without timing.
    try {
      job.events->put(error_event(text));
      return true;
    } catch (...) {
      return false;
    }
  }

  // One generation job, whatever fails: every requester gets exactly one terminal event.
  void serve(GenerationJob& job) noexcept {
    ForwardingEventSink sink(job.events, [this, &job](GenerationEvent item) {
      return generation_event(job, std::move(item));
    });
    bool answered = false;
    try {
      {
        // Registered before the stop test, so that engine shutdown can reach the job from here on.
        std::lock_guard<std::mutex> lock(current_mutex);
        current_stop = job.stop_event;
      }
      // Inside the try block, so an exception from the observer ends the job with an error event
      // like any other failure.
      if (observer) observer->job_taken(job);
      // The job was cancelled while it waited in the queue; it gets its terminal event without
      // touching the model, and the "loading" that submit() may have set for it is taken back.
      if (job.stop_event->is_set()) {
        sink.put(stopped_event());
        reset_cancelled_unloaded_load_status();
      } else {
        run_generation(job, sink);
      }
    } catch (...) {
      const std::string text = current_error_text();
      say_on_stderr("Kestrane model worker: a job failed: " + text);
      // If a terminal event has already gone out, the failure is only logged, because a second one
      // would break the rule of one per job.
      if (!sink.terminal_delivered()) answered = deliver_error(job, text);
    }
    if (!sink.terminal_delivered() && !answered) {
      // The session gives up silently when the sink itself keeps failing; the requester
      // still must not wait forever.
      deliver_error(job, JOB_ENDED_WITHOUT_RESULT_TEXT);
    }
    std::lock_guard<std::mutex> lock(current_mutex);
    current_stop.reset();
  }

  // Lets the worker report to an optional observer whose exceptions are dropped; one that escaped
  // would end the process, as the loop is noexcept.
  template <class Call>
  void tell(Call call) noexcept {
    if (!observer) return;
    try {
      call(*observer);
    } catch (...) {
    }
  }

  void run() noexcept {
    for (;;) {
      // Declared inside the loop, so the worker's reference to a job is released at the end of
      // each pass, after the observer has been told.
      EngineJob entry = jobs.get();
      if (std::holds_alternative<StopSentinel>(entry)) break;
      if (auto* warmup = std::get_if<std::shared_ptr<WarmupJob>>(&entry)) {
        run_warmup(**warmup);
      } else if (auto* job = std::get_if<std::shared_ptr<GenerationJob>>(&entry)) {
        serve(**job);
      }
      tell([](JobObserver& o) { o.job_finished(); });
    }
    // Set before the observer is told, so a slow observer does not hold up the engine's
    // destructor.
    worker_finished.set();
    tell([](JobObserver& o) { o.worker_stopped(); });
  }
};

// --- GemmaEngine -----------------------------------------------------------------------------

GemmaEngine::GemmaEngine(const ServerOptions& args, bool start_warmup)
    : GemmaEngine(args, make_model_runtime(args), start_warmup) {}

GemmaEngine::GemmaEngine(const ServerOptions& args, std::shared_ptr<ModelRuntime> runtime,
                         bool start_warmup, std::shared_ptr<JobObserver> observer)
    : core_(std::make_shared<Core>(args, std::move(runtime), std::move(observer))) {
  // The installed settings hold the start in seconds, the core in milliseconds: 12.5 becomes
  // 12500.0. Without settings the moment of construction stands in for the start of the process.
  // Both values must be set before the thread below starts, because the worker reads them without
  // a lock.
  if (process_settings_installed()) {
    core_->process_started_at = process_settings().process_started_at;
    core_->process_started_monotonic_ms = process_settings().process_started_monotonic * 1000.0;
  } else {
    core_->process_started_at = trace_timestamp();
    core_->process_started_monotonic_ms = monotonic_now();
  }
  // A daemon: it holds the core alive itself and never keeps the process from ending.
  std::thread([core = core_] { core->run(); }).detach();
  if (start_warmup && args.warm_model) this->start_warmup();
}

// The sentinel goes in first, so the worker finds it once the running job gives way to the stop
// signal. The wait is limited to two seconds; a worker stuck for longer keeps its own reference to
// the core, so nothing it uses is destroyed under it.
GemmaEngine::~GemmaEngine() {
  stop();
  {
    std::lock_guard<std::mutex> lock(core_->current_mutex);
    if (core_->current_stop) core_->current_stop->set();
  }
  core_->worker_finished.wait_for(std::chrono::seconds(2));
}

GemmaSession& GemmaEngine::session() { return core_->session; }
const GemmaSession& GemmaEngine::session() const { return core_->session; }
void GemmaEngine::stop() { core_->jobs.put(StopSentinel{}); }

void GemmaEngine::record_startup_event(const std::string& name) {
  core_->record_startup_event(name);
}

GenerationEvent GemmaEngine::record_model_load_event(GenerationEvent item) {
  return core_->record_model_load_event(std::move(item));
}

GenerationEvent GemmaEngine::generation_event(GenerationJob& job, GenerationEvent item) {
  return core_->generation_event(job, std::move(item));
}

Json GemmaEngine::startup_telemetry() const { return core_->startup_telemetry(); }

bool GemmaEngine::has_startup_event(const std::string& name) const {
  // The worker may be adding milestones at the same time, so even this lookup needs the lock.
  std::lock_guard<std::recursive_mutex> lock(core_->load_lock);
  return core_->startup_events.contains(name);
}

void GemmaEngine::reset_cancelled_unloaded_load_status() {
  core_->reset_cancelled_unloaded_load_status();
}

void GemmaEngine::set_load_status(const std::string& state, const std::string& message,
                                  const std::string& error) {
  core_->set_load_status(state, message, error);
}

Json GemmaEngine::model_status() const { return core_->model_status(); }

void GemmaEngine::start_warmup() { core_->start_warmup(); }

JobHandle GemmaEngine::submit(std::vector<ChatMessage> completed, std::string model_text,
                              Json generation_options,
                              std::optional<std::string> system_prompt_override) {
  return core_->submit(std::move(completed), std::move(model_text), std::move(generation_options),
                       std::move(system_prompt_override));
}

}  // namespace kestrane
