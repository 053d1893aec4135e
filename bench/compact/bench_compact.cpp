// The compact judge's reply readers on 64 KiB hostile replies must each stay under 5 ms,
// next to two parsers of other replies on the same text. The compact rows of a 20-result
// trace must cost at most 1.5x the target rows of the same trace, and doubling every
// excerpt must at most double their cost.

#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/compact_decision.h"
#include "backend/webanswer/compact_evidence_rows.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/json_extraction.h"
#include "backend/webanswer/review_mode_prompt.h"
#include "backend/webanswer/router_line.h"

namespace {

using kestrane::Json;

constexpr size_t SIZE = 64 * 1024;

std::string hostile(int shape) {
  switch (shape) {
    case 0:  // line feeds, then a DECISION line with a bad value
      return std::string(SIZE - 14, '\n') + "DECISION: nope";
    case 1:  // blanks, then a fence that is not closed
      return "x" + std::string(SIZE - 5, ' ') + "```x";
    default:  // one field whose value fills the reply
      return "RESPONSE: " + std::string(SIZE - 10, 'a');
  }
}

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  const std::string text = hostile(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(text));
}

void BM_parse_compact_evidence_decision(benchmark::State& state) {
  run(state,
      [](const std::string& t) { return kestrane::parse_compact_evidence_decision(t, 5).size(); });
}
void BM_compact_validators(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::valid_compact_direct_answer(t) +
           kestrane::valid_compact_clarification_question(t) +
           kestrane::valid_compact_followup_query(t);
  });
}
void BM_compact_invalid_output_is_nonaffirmative(benchmark::State& state) {
  run(state,
      [](const std::string& t) { return kestrane::compact_invalid_output_is_nonaffirmative(t); });
}
void BM_parse_review_mode(benchmark::State& state) {
  run(state, [](const std::string& t) { return kestrane::parse_review_mode(t); });
}
// The router and JSON readers of bench/parse on the same replies.
void BM_parse_serviceable_web_route(benchmark::State& state) {
  run(state, [](const std::string& t) { return kestrane::parse_serviceable_web_route(t).error; });
}
void BM_extract_first_json_object(benchmark::State& state) {
  run(state,
      [](const std::string& t) { return kestrane::extract_first_json_object(t).has_value(); });
}

#define REPLY_BENCH(fn) BENCHMARK(fn)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)
REPLY_BENCH(BM_parse_compact_evidence_decision);
REPLY_BENCH(BM_compact_validators);
REPLY_BENCH(BM_compact_invalid_output_is_nonaffirmative);
REPLY_BENCH(BM_parse_review_mode);
REPLY_BENCH(BM_parse_serviceable_web_route);
REPLY_BENCH(BM_extract_first_json_object);

// Page text of `length` bytes: race reports with names, dates, times and a results table.
std::string race_page(size_t length, int seed) {
  const std::string lines[] = {
      "Boston Marathon results\n",
      "Sisay Lemma won the men's race in 2:06:17 on April 15, 2024. ",
      "Hellen Obiri defended her title in the women's race.\n",
      "Place | Runner | Time\n",
      "1 | Sisay Lemma | 2:06:17\n",
      "Prize money of $150,000 went to each winner, up 5% from last year. ",
      "\n",
      "Registration for the 2025 race opens in September.\n",
  };
  std::string out;
  for (size_t i = static_cast<size_t>(seed); out.size() < length; ++i) {
    out += lines[i % std::size(lines)];
  }
  out.resize(length);
  return out;
}

Json race_trace(size_t excerpt_length) {
  Json results = Json::array();
  for (int n = 1; n <= 20; ++n) {
    results.push_back(Json{{"source_number", n},
                           {"title", "Boston Marathon winners " + std::to_string(n)},
                           {"url", "https://news.example.com/boston/" + std::to_string(n)},
                           {"snippet", race_page(300, n)},
                           {"page_excerpt", race_page(excerpt_length, n + 3)}});
  }
  return Json{{"searches", Json::array({Json{{"query", "Boston marathon winner 2024"},
                                             {"results", results}}})}};
}

constexpr const char* WHO_WON = "Who won the Boston marathon in 2024?";

void BM_TargetEvidenceCandidates(benchmark::State& state) {
  const Json trace = race_trace(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrane::target_evidence_candidates(WHO_WON, trace));
}
void BM_CompactResultEvidenceCandidates(benchmark::State& state) {
  Json trace = race_trace(static_cast<size_t>(state.range(0)));
  trace["target_evidence_candidates"] = kestrane::target_evidence_candidates(WHO_WON, trace);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrane::compact_result_evidence_candidates(WHO_WON, trace));
  }
}
BENCHMARK(BM_TargetEvidenceCandidates)->Arg(3000)->Arg(6000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactResultEvidenceCandidates)->Arg(3000)->Arg(6000)->Unit(benchmark::kMillisecond);

}  // namespace
