#pragma once
// Helpers shared by the engine tests: options without a warm-up, reading a job's events to
// its end, a watch on the worker, and key lists of JSON objects.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/server/gemma_engine.h"
#include "tests/server/engine/worker_watch.h"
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
    JobHandle& job, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<GenerationEvent> out;
  for (;;) {
    std::optional<GenerationEvent> event = job.next_for(limit);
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

// The engine's load state once `jobs` jobs have finished (the worker settles the status
// before it counts a job); "" when they did not finish in time.
inline std::string state_after(const GemmaEngine& engine, WorkerWatch& watch, size_t jobs,
                               std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (!watch.wait_finished(jobs, limit)) return "";
  return engine.model_status()["state"].get<std::string>();
}

}  // namespace kestrane::testing
