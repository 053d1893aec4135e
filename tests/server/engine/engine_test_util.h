#pragma once
// Helpers shared by the engine tests: options without a warm-up, reading a job's events to
// its end, waiting for a load state, and key lists of JSON objects.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/server/gemma_engine.h"
#include "tests/support/fake_model_runtime.h"

namespace kestrane::testing {

inline ServerOptions quiet_options() {
  ServerOptions options;
  options.model = "/models/gemma-4-e4b-it-4bit";
  options.system = "Be brief.";
  options.warm_model = false;
  return options;
}

// Every event up to and including the terminal one (at most `limit` to wait for each).
inline std::vector<GenerationEvent> read_to_end(
    EventQueue& events, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<GenerationEvent> out;
  for (;;) {
    std::optional<GenerationEvent> event = events.get_for(limit);
    if (!event) {
      ADD_FAILURE() << "no terminal event arrived";
      return out;
    }
    out.push_back(std::move(*event));
    if (out.back().is_terminal()) return out;
  }
}

inline std::vector<std::string> kinds_of(const std::vector<GenerationEvent>& events) {
  std::vector<std::string> out;
  for (const GenerationEvent& e : events) out.push_back(e.kind);
  return out;
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// True once the engine reports `state` (polls: the load status has no change signal).
inline bool wait_for_state(const GemmaEngine& engine, const std::string& state,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (engine.model_status()["state"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Holds the worker inside the job-taken hook of the first job it takes, until released.
struct WorkerGate {
  std::shared_ptr<Event> entered = std::make_shared<Event>();
  std::shared_ptr<Event> release = std::make_shared<Event>();

  void install(GemmaEngine& engine) {
    auto shared_entered = entered;
    auto shared_release = release;
    auto first = std::make_shared<bool>(true);
    engine.set_job_taken_hook([=](const GenerationJob&) {
      if (!*first) return;
      *first = false;
      shared_entered->set();
      shared_release->wait_for(std::chrono::seconds(20));
    });
  }
};

}  // namespace kestrane::testing
