// Corroborating-row reconciliation over five 360-character rows and a 360-character,
// 40-clause answer that no other row fully backs must stay under 50 ms with every row
// going through both passes; one review_from_compact_evidence_decision on the same rows
// runs beside it for scale.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/webanswer/compact_corroboration.h"
#include "backend/webanswer/compact_decision_review.h"

namespace {

using kestrane::Json;

const char* const REQUEST = "Which crews maintain the Corvale footbridge?";

// 40 invented words of six letters.
std::vector<std::string> words() {
  static const char* const HEADS[] = {"bar", "cal", "dor", "fen", "gil", "hul", "kor", "lam"};
  static const char* const TAILS[] = {"tov", "mek", "pax", "rul", "zon"};
  std::vector<std::string> out;
  for (const char* head : HEADS)
    for (const char* tail : TAILS) out.push_back(std::string(head) + tail);
  return out;
}

std::string padded(std::string text, size_t size) {
  while (text.size() < size) text += " corva";
  return text.substr(0, size);
}

struct Fixture {
  Json rows = Json::array();
  Json decision;
};

// The selected row (non-primary) holds every clause; the four rows of other sources hold
// every other clause, so none backs the whole answer and the repair has to cut most of it
// away. The selected row's source number is written as text, so no copy can become a
// review: every row goes through both passes, the repair included.
Fixture fixture() {
  const std::vector<std::string> all = words();
  std::vector<std::string> odd;
  for (size_t i = 0; i < all.size(); i += 2) odd.push_back(all[i]);
  const std::string opening = "Crews maintain the Corvale footbridge: ";
  const std::string answer = opening + kestrane::join(all, ", ") + ".";
  Fixture f;
  f.rows.push_back({{"source_number", "1"},
                    {"title", "Crew log"},
                    {"text", padded(opening + kestrane::join(all, " ") + ".", 360)},
                    {"authority_score", 2}});
  for (int source = 2; source <= 5; ++source)
    f.rows.push_back({{"source_number", source},
                      {"title", "Notes"},
                      {"text", padded(opening + kestrane::join(odd, " "), 360)},
                      {"authority_score", 2}});
  f.decision = {{"action", "answer"},
                {"row", 1},
                {"corroborating_row", nullptr},
                {"target_status", "match"},
                {"temporal_status", "verified"},
                {"event_status", "not_applicable"},
                {"source_requirement", "reliable"},
                {"source_status", "reliable"},
                {"answer", answer},
                {"parse_status", "protocol"}};
  return f;
}

void BM_ReconcileCorroboratingRow(benchmark::State& state) {
  const Fixture f = fixture();
  for (auto _ : state) {
    auto result = kestrane::reconcile_compact_corroborating_row(REQUEST, f.rows, f.decision);
    if (!result.second.empty()) state.SkipWithError("a row was expected to fail both passes");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReconcileCorroboratingRow)->Unit(benchmark::kMillisecond);

void BM_ReviewFromCompactDecision(benchmark::State& state) {
  Fixture f = fixture();
  f.decision["corroborating_row"] = 2;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kestrane::review_from_compact_evidence_decision(REQUEST, f.rows, f.decision));
}
BENCHMARK(BM_ReviewFromCompactDecision)->Unit(benchmark::kMillisecond);

}  // namespace
