#pragma once
// The single model worker: one first-in-first-out job queue served by one daemon thread,
// the load status and the start-up events. This is the start-up slice of the engine: it
// can be created, warmed and stopped without a model; generation jobs and the model
// session plug in behind run_warmup() / the GenerationJob record.
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/server/server_options.h"

namespace kestrane {

// (kind, payload): "status", "token", "done", "stopped", "error".
struct GenerationEvent {
  std::string kind;
  Json payload;
};
using EventQueue = BlockingQueue<GenerationEvent>;

struct GenerationJob {
  std::shared_ptr<Event> stop_event = std::make_shared<Event>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

struct WarmupJob {
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

// The stop sentinel is the empty alternative.
struct StopSentinel {};
using EngineJob =
    std::variant<StopSentinel, std::shared_ptr<GenerationJob>, std::shared_ptr<WarmupJob>>;
using JobQueue = BlockingQueue<EngineJob>;

inline constexpr const char* LOAD_MESSAGE_IDLE = "Model has not started loading.";
inline constexpr const char* LOAD_MESSAGE_LOADING = "Loading Gemma 4 into llama.cpp...";
inline constexpr const char* LOAD_MESSAGE_READY = "Gemma is ready.";
inline constexpr const char* LOAD_MESSAGE_FAILED = "Model failed to load.";

class GemmaEngine {
 public:
  // Starts the worker; queues the warm-up when `start_warmup` and args.warm_model.
  explicit GemmaEngine(const ServerOptions& args, bool start_warmup = true);
  // Puts the stop sentinel; the worker (a daemon thread) is not waited for.
  ~GemmaEngine();
  GemmaEngine(const GemmaEngine&) = delete;
  GemmaEngine& operator=(const GemmaEngine&) = delete;

  JobQueue& jobs();
  void start_warmup();
  void set_load_status(const std::string& state, const std::string& message,
                       const std::string& error = "");
  void record_startup_event(const std::string& name);
  // {"state", "message", "loaded", "base_loaded", "error", "draft_model_path",
  //  "draft_kind", "draft_loaded"}
  Json model_status() const;
  // {"process_started_at", "events", and the start-up durations}
  Json startup_telemetry() const;
  // True once the named start-up event has been recorded.
  bool has_startup_event(const std::string& name) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrane
