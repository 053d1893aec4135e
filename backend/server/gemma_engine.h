#pragma once
// The single model worker: every piece of model work (warm-up, streamed answers, hidden
// calls, summaries) runs on one daemon thread, strictly one at a time and in submission
// order. The engine keeps the load status the health and state routes report, the start-up
// milestones, and stamps each job's timing record as its events pass.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/gemma_session.h"
#include "backend/core/generation_types.h"
#include "backend/core/model_runtime.h"
#include "backend/server/server_options.h"

namespace kestrane {

using EventQueue = BlockingQueue<GenerationEvent>;

// One submitted generation. The requester's JobHandle shares `events` and `stop_event`;
// the worker owns the rest once the job is queued.
struct GenerationJob {
  std::vector<ChatMessage> completed;
  std::string model_text;
  std::shared_ptr<Event> stop_event = std::make_shared<Event>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  Json generation_options = nullptr;
  std::optional<std::string> system_prompt_override;
  std::string submitted_at;
  double submitted_monotonic = 0.0;  // monotonic clock reading, milliseconds
  Json runtime_timing = nullptr;     // RuntimeTiming; submit always supplies one
};

// Its events are read by nobody; they matter only for the start-up milestones they carry.
struct WarmupJob {
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

// The stop sentinel is the empty alternative: the worker ends when it takes it.
struct StopSentinel {};
using EngineJob =
    std::variant<StopSentinel, std::shared_ptr<GenerationJob>, std::shared_ptr<WarmupJob>>;
using JobQueue = BlockingQueue<EngineJob>;

// The requester's side of one submitted generation: its events (read until "done",
// "stopped" or "error") and its stop flag. A handle let go of before its terminal event was
// read stops the job and reads the rest of its events, for at most the drain limit: a job
// whose requester has gone never keeps the worker. Move-only; any thread, one at a time.
class JobHandle {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_DRAIN_LIMIT{2000};

  JobHandle() = default;
  JobHandle(std::shared_ptr<EventQueue> events, std::shared_ptr<Event> stop_event);
  ~JobHandle();
  JobHandle(JobHandle&& other) noexcept;
  JobHandle& operator=(JobHandle&& other) noexcept;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;

  // The next event, waiting as long as it takes.
  GenerationEvent next();
  // nullopt when nothing arrived within `timeout`.
  std::optional<GenerationEvent> next_for(std::chrono::milliseconds timeout);

  // Asks the job to stop; its events still end with a terminal one.
  void stop();
  bool stop_requested() const;
  // stop() and read the events up to the terminal one (or until the drain limit). True
  // when the job has ended.
  bool cancel();
  // Whether the terminal event has been read through this handle.
  bool finished() const { return finished_; }

  void set_drain_limit(std::chrono::milliseconds limit) { drain_limit_ = limit; }
  // Gives the job up without stopping it: the events go on arriving on the returned queue
  // and nothing is stopped when the handle goes.
  std::shared_ptr<EventQueue> detach();

  const std::shared_ptr<EventQueue>& events() const { return events_; }
  const std::shared_ptr<Event>& stop_event() const { return stop_event_; }

 private:
  GenerationEvent seen(GenerationEvent event);
  void release() noexcept;

  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<Event> stop_event_;
  std::chrono::milliseconds drain_limit_ = DEFAULT_DRAIN_LIMIT;
  bool finished_ = false;
};

// What the worker tells about its jobs, for tests that need to know where it is; the
// server runs without one. Calls come from the worker thread, except job_queued.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // On the submitting thread, once a generation job is queued.
  virtual void job_queued(const GenerationJob&) {}
  // As a generation job is taken, before anything else of it. A throw is handled like any
  // failure of the worker's own bookkeeping.
  virtual void job_taken(const GenerationJob&) {}
  // After a warm-up or generation job, once the load status has settled.
  virtual void job_finished() {}
  // The worker has taken the stop sentinel and ended.
  virtual void worker_stopped() {}
};

inline constexpr const char* LOAD_MESSAGE_IDLE = "Model has not started loading.";
inline constexpr const char* LOAD_MESSAGE_LOADING = "Loading Gemma 4 into llama.cpp...";
inline constexpr const char* LOAD_MESSAGE_READY = "Gemma is ready.";
inline constexpr const char* LOAD_MESSAGE_FAILED = "Model failed to load.";
inline constexpr const char* LOAD_MESSAGE_FAILED_IN_GENERATION =
    "Model failed to load. Check the latest error and app log.";
inline constexpr const char* WARMUP_FAILED_PREFIX = "Kestrane model warm-up failed: ";
// The "error" text a job gets when it ended without any terminal event of its own.
inline constexpr const char* JOB_ENDED_WITHOUT_RESULT_TEXT =
    "RuntimeError: the generation ended without a result";

// Stands wherever the session expects an event queue: each event goes through `transform`
// and the result onto `target`. Remembers whether a terminal event got through.
class ForwardingEventSink {
 public:
  using Transform = std::function<GenerationEvent(GenerationEvent)>;
  ForwardingEventSink(std::shared_ptr<EventQueue> target, Transform transform);

  void put(GenerationEvent item);
  // A sink the session can call; `this` must outlive it.
  EventSink sink();
  bool terminal_delivered() const { return terminal_delivered_; }

 private:
  std::shared_ptr<EventQueue> target_;
  Transform transform_;
  bool terminal_delivered_ = false;
};

class GemmaEngine {
 public:
  // The session over the production model runtime (llama.cpp, configured from `args` and
  // the environment). Starts the worker; queues the warm-up when `start_warmup` and
  // args.warm_model.
  explicit GemmaEngine(const ServerOptions& args, bool start_warmup = true);
  // The same over a given runtime (tests use a scripted one and may watch the worker).
  GemmaEngine(const ServerOptions& args, std::shared_ptr<ModelRuntime> runtime,
              bool start_warmup = true, std::shared_ptr<JobObserver> observer = nullptr);
  // stop(), asks a running job to stop and gives the worker a moment to end; the worker is
  // a daemon and is never waited for longer.
  ~GemmaEngine();
  GemmaEngine(const GemmaEngine&) = delete;
  GemmaEngine& operator=(const GemmaEngine&) = delete;

  GemmaSession& session();
  const GemmaSession& session() const;

  // Puts the stop sentinel: the worker ends after the job it is running, and jobs queued
  // behind the sentinel are never taken. Returns at once.
  void stop();

  // --- telemetry ---
  // Logs a start-up milestone once; later records of the same name change nothing.
  void record_startup_event(const std::string& name);
  // Logs the milestones a load-progress "status" event signals; returns `item` unchanged.
  GenerationEvent record_model_load_event(GenerationEvent item);
  // The per-event hook of a generation job: stamps job.runtime_timing and, for a "done"
  // event whose payload is an object, returns a copy whose "stats" are normalised and
  // carry a snapshot of the timing record.
  GenerationEvent generation_event(GenerationJob& job, GenerationEvent item);
  // {"process_started_at", "events", then the durations whose two events are logged}
  Json startup_telemetry() const;
  bool has_startup_event(const std::string& name) const;

  // --- load status ---
  void reset_cancelled_unloaded_load_status();
  void set_load_status(const std::string& state, const std::string& message,
                       const std::string& error = "");
  // {"state", "message", "loaded", "base_loaded", "error", "draft_model_path",
  //  "draft_kind", "draft_loaded"}
  Json model_status() const;

  // --- work ---
  // Queues one warm-up unless the model is loading or ready.
  void start_warmup();
  // Queues one generation; never waits for the model. Any thread.
  JobHandle submit(std::vector<ChatMessage> completed, std::string model_text,
                   Json generation_options = nullptr,
                   std::optional<std::string> system_prompt_override = std::nullopt);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrane
