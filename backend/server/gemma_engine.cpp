#include "backend/server/gemma_engine.h"

#include <map>
#include <thread>

#include "backend/common/clock.h"

namespace kestrane {

struct GemmaEngine::Core {
  ServerOptions args;
  JobQueue jobs;
  mutable std::recursive_mutex load_lock;
  std::string load_state = "idle";
  std::string load_message = LOAD_MESSAGE_IDLE;
  std::string load_error;
  // name -> (local time stamp, monotonic seconds)
  std::map<std::string, std::pair<std::string, double>> startup_events;
  std::string process_started_at;
  double process_started_monotonic = 0.0;

  void set_status(const std::string& state, const std::string& message, const std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(load_lock);
    load_state = state;
    load_message = message;
    load_error = error;
  }

  void record(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(load_lock);
    startup_events[name] = {now_iso_ms(), current_clock().monotonic_ms() / 1000.0};
  }

  void run_warmup(WarmupJob&) {
    record("warmup_started");
    set_status("loading", LOAD_MESSAGE_LOADING, "");
    // No model runtime is attached to this engine yet: report that honestly instead of
    // pretending to load.
    set_status("error", LOAD_MESSAGE_FAILED, "RuntimeError: no model runtime is attached");
  }

  void run() {
    for (;;) {
      EngineJob job = jobs.get();
      if (std::holds_alternative<StopSentinel>(job)) return;
      if (auto* warmup = std::get_if<std::shared_ptr<WarmupJob>>(&job)) {
        try {
          run_warmup(**warmup);
        } catch (const std::exception& error) {
          set_status("error", LOAD_MESSAGE_FAILED, std::string("RuntimeError: ") + error.what());
        }
        continue;
      }
      auto& generation = std::get<std::shared_ptr<GenerationJob>>(job);
      if (generation->stop_event->is_set()) {
        generation->events->put({"stopped", nullptr});
        continue;
      }
      generation->events->put({"error", "RuntimeError: no model runtime is attached"});
    }
  }
};

GemmaEngine::GemmaEngine(const ServerOptions& args, bool start_warmup)
    : core_(std::make_shared<Core>()) {
  core_->args = args;
  if (process_settings_installed()) {
    core_->process_started_at = process_settings().process_started_at;
    core_->process_started_monotonic = process_settings().process_started_monotonic;
  } else {
    core_->process_started_at = now_iso_ms();
    core_->process_started_monotonic = current_clock().monotonic_ms() / 1000.0;
  }
  // A daemon: it holds the core alive itself and never keeps the process from ending.
  std::thread([core = core_] { core->run(); }).detach();
  if (start_warmup && args.warm_model) this->start_warmup();
}

GemmaEngine::~GemmaEngine() { core_->jobs.put(StopSentinel{}); }

JobQueue& GemmaEngine::jobs() { return core_->jobs; }

void GemmaEngine::start_warmup() {
  {
    std::lock_guard<std::recursive_mutex> lock(core_->load_lock);
    if (core_->load_state == "loading" || core_->load_state == "ready") return;
    core_->set_status("loading", LOAD_MESSAGE_LOADING, "");
    core_->record("warmup_enqueued");
  }
  core_->jobs.put(std::make_shared<WarmupJob>());
}

void GemmaEngine::set_load_status(const std::string& state, const std::string& message,
                                  const std::string& error) {
  core_->set_status(state, message, error);
}

void GemmaEngine::record_startup_event(const std::string& name) { core_->record(name); }

bool GemmaEngine::has_startup_event(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(core_->load_lock);
  return core_->startup_events.count(name) != 0;
}

Json GemmaEngine::model_status() const {
  std::lock_guard<std::recursive_mutex> lock(core_->load_lock);
  Json status = Json::object();
  status["state"] = core_->load_state;
  status["message"] = core_->load_message;
  status["loaded"] = false;
  status["base_loaded"] = false;
  status["error"] = core_->load_error;
  const auto& args = core_->args;
  status["draft_model_path"] = args.draft_model ? Json(*args.draft_model) : Json(nullptr);
  status["draft_kind"] = args.draft_kind ? Json(*args.draft_kind) : Json(nullptr);
  status["draft_loaded"] = false;
  return status;
}

Json GemmaEngine::startup_telemetry() const {
  std::lock_guard<std::recursive_mutex> lock(core_->load_lock);
  static const char* EVENT_ORDER[] = {"warmup_enqueued", "warmup_started", "base_model_loaded",
                                      "draft_model_loaded", "model_ready"};
  Json events = Json::object();
  for (const char* name : EVENT_ORDER) {
    auto it = core_->startup_events.find(name);
    if (it == core_->startup_events.end()) continue;
    Json record = Json::object();
    record["at"] = it->second.first;
    record["since_process_start_ms"] =
        round_ms((it->second.second - core_->process_started_monotonic) * 1000.0);
    events[name] = std::move(record);
  }
  auto span = [&](const char* from, const char* to) -> Json {
    auto a = core_->startup_events.find(from);
    auto b = core_->startup_events.find(to);
    if (a == core_->startup_events.end() || b == core_->startup_events.end()) return nullptr;
    return round_ms((b->second.second - a->second.second) * 1000.0);
  };
  Json telemetry = Json::object();
  telemetry["process_started_at"] = core_->process_started_at;
  telemetry["events"] = std::move(events);
  telemetry["warmup_queue_wait_ms"] = span("warmup_enqueued", "warmup_started");
  telemetry["base_model_load_ms"] = span("warmup_started", "base_model_loaded");
  telemetry["draft_model_load_ms"] = span("base_model_loaded", "draft_model_loaded");
  telemetry["warmup_start_to_ready_ms"] = span("warmup_started", "model_ready");
  auto ready = core_->startup_events.find("model_ready");
  telemetry["startup_to_ready_ms"] =
      ready == core_->startup_events.end()
          ? Json(nullptr)
          : Json(round_ms((ready->second.second - core_->process_started_monotonic) * 1000.0));
  return telemetry;
}

}  // namespace kestrane
