#pragma once
// A pinned clock and a scripted host for the compact judge's calls.
#include <chrono>
#include <string>

#include "backend/common/json.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane::testing {

struct JudgeFixture {
  ScopedClockOverride clock{std::chrono::system_clock::time_point(std::chrono::hours(24 * 20600))};
  FakeHost host;
  Json trace = Json::object();

  void script(const TurnOutcome& outcome) { host.answer_outcomes.push_back(outcome); }
};

// An evidence row as the compact rows carry it.
inline Json evidence_row(long long source, long long authority, const std::string& title,
                         const std::string& text, bool signal = true) {
  return {{"source_number", source},
          {"title", title},
          {"url", "https://records" + std::to_string(source) + ".example.test/"},
          {"text", text},
          {"authority_score", authority},
          {"has_answer_signal", signal}};
}

}  // namespace kestrane::testing
