#pragma once
// The single model worker: every piece of model work (warm-up, streamed answers, hidden
// calls, summaries) runs on one daemon thread, strictly one at a time and in submission
// order. The engine keeps the load status the health and state routes report, the start-up
// milestones, and stamps each job's timing record as its events pass.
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

// One submitted generation. The requester keeps `events` and `stop_event`; the worker owns
// the rest once the job is queued.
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

// What submit hands back: the job's event queue (read until "done", "stopped" or "error")
// and its stop flag (set to cancel).
struct SubmittedJob {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<Event> stop_event;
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
  // The same over a given runtime (tests use a scripted one).
  GemmaEngine(const ServerOptions& args, std::shared_ptr<ModelRuntime> runtime,
              bool start_warmup = true);
  // Puts the stop sentinel, asks a running job to stop and gives the worker a moment to
  // end; the worker is a daemon and is never waited for longer.
  ~GemmaEngine();
  GemmaEngine(const GemmaEngine&) = delete;
  GemmaEngine& operator=(const GemmaEngine&) = delete;

  GemmaSession& session();
  const GemmaSession& session() const;
  JobQueue& jobs();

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
  SubmittedJob submit(std::vector<ChatMessage> completed, std::string model_text,
                      Json generation_options = nullptr,
                      std::optional<std::string> system_prompt_override = std::nullopt);

  // Called on the worker as each generation job is taken, before anything else of it. A
  // throw there is handled like any failure of the worker's own bookkeeping (tests use it
  // to prove the worker survives one). Set before submitting.
  void set_job_taken_hook(std::function<void(const GenerationJob&)> hook);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrane
