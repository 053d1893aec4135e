#pragma once
// A turn over the web-turn fakes with a pinned clock, a trace folder of its own and instant
// search retries, plus the scripted steps most turns start with.
#include <chrono>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/generation_types.h"
#include "backend/server/agentic_turn.h"
#include "backend/webanswer/router_prompts.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/web_answer_settings.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {

struct AgenticFixture {
  ScopedClockOverride clock{std::chrono::system_clock::time_point{} + std::chrono::hours(493000),
                            5000.0};
  TempDir dir;
  FakeHost host;

  AgenticFixture() { host.folder = dir.path(); }

  AgenticTurnOptions options() const {
    AgenticTurnOptions turn_options;
    turn_options.search_context.retry_pause = [](double) {};
    return turn_options;
  }

  // The router step for `user_text`: a structured search for `query` (with `review_mode`
  // when not empty), or the raw `reply` as it is.
  static ModelStep router_step(const std::string& user_text, TurnOutcome reply) {
    return ModelStep::hidden("router", std::move(reply))
        .with_system(std::string(ROUTER_SYSTEM_PROMPT))
        .with_options(router_generation_options())
        .equal_to(build_search_decision_prompt(user_text, "", 0, MAX_WEB_SEARCH_ROUNDS));
  }
  static TurnOutcome router_query(const std::string& query, const std::string& review_mode = "") {
    TurnOutcome reply = router_search(query);
    if (!review_mode.empty()) reply["router_review_mode"] = review_mode;
    return reply;
  }

  std::vector<std::filesystem::path> trace_files() const { return files_in(dir.path()); }
  Json saved_trace() const {
    std::vector<std::filesystem::path> files = trace_files();
    return files.size() == 1 ? read_json_file(files[0]) : Json(nullptr);
  }
};

// The stages of the trace's timings, in order.
inline std::vector<std::string> timing_stages(const Json& trace) {
  std::vector<std::string> stages;
  if (!trace.contains("timings")) return stages;
  for (const Json& timing : trace["timings"]) stages.push_back(timing.value("stage", ""));
  return stages;
}

// The trace's timing entry for `stage` (the last one), without its clock fields.
inline Json timing_fields(const Json& trace, const std::string& stage) {
  Json found = nullptr;
  if (!trace.contains("timings")) return found;
  for (const Json& timing : trace["timings"]) {
    if (timing.value("stage", "") != stage) continue;
    found = timing;
    for (const char* key : {"stage", "started_at", "finished_at", "elapsed_ms"}) found.erase(key);
  }
  return found;
}

inline std::vector<std::string> object_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

inline const Json STOPPED_OUTCOME = {
    {"text", ""}, {"stopped", true}, {"stop_reason", "client_disconnected"}};

}  // namespace kestrane::testing
