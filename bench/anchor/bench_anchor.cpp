// The primary anchor acceptance, the answer-ready follow-up reason and the source-focused
// query over a 20-source trace (two searches, 300-character snippets, 1,800-character
// excerpts, 8 agreeing primary sources) must each stay under 100 ms and within 3x of one
// target_evidence_candidates(limit 50) on the same trace; shown side by side for a question
// of ordinary length and for a 16,000-character one.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/anchor_review.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/followup_reasons.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/source_focused_query.h"
#include "bench/support/filled_text.h"

namespace {

using kestrane::Json;

// This is the whole question when the benchmark argument is 0, and the opening of the long one. It
// has 60 characters, so a much longer question still starts with the same request and differs only
// in the text after it.
const std::string QUESTION = "When is the Harrowgate paddleboard licence renewal deadline?";

// The pieces mix plain sentences, amounts, a table-like row and multi-byte characters, so byte
// offsets and character positions differ within a source's text.
std::string filled(const std::string& lead, size_t length, int seed) {
  return kestrane::bench::filled_text(
      lead, length, seed,
      {
          "Harbour users must follow the code of conduct at all times. ",
          "The licence office opens on weekdays from 9 to 5; fees are listed below.\n",
          "Renewal forms are available at the harbour desk and online. ",
          "Mooring fees rose 3.5% to $120 in 2025 after the marina expansion. ",
          "Caf\xC3\xA9 hours \xE2\x80\x94 see the notice board\xE2\x80\xA6 ",
          "Paddleboard | Licence | Renewal\n",
      });
}

// Appends filler sentences in rotation until the text has at least the wanted number of code
// points, then cuts it to that length. The last sentence may therefore end mid-word, and a length
// below 60 would cut into the question itself.
std::string question_of(size_t length) {
  std::string out = QUESTION + " ";
  const std::string filler[] = {
      "I also wonder about the kayak mooring fees and the slipway permit. ",
      "My friend said the Northern Harbour Authority changed the rules last year. ",
      "What about the 2025 storage deposit of $200 and the 5% discount?\n",
  };
  // The length is counted again on each pass, which is acceptable because the benchmarks build
  // their question before the timed loop.
  for (size_t i = 0; kestrane::cp_length(out) < length; ++i) out += filler[i % std::size(filler)];
  return kestrane::cp_prefix(out, length);
}

// Sources 1-8 on the council's own sites state the same deadline; 9-20 are other sites.
Json twenty_source_trace() {
  Json searches = Json::array();
  for (int search = 0; search < 2; ++search) {
    Json results = Json::array();
    for (int i = 1; i <= 10; ++i) {
      // Numbers run on across the searches: search 0 gives 1 to 10 and search 1 gives 11 to 20.
      // The eight primary sources are thus all in the first search.
      const int n = search * 10 + i;
      const bool primary = n <= 8;
      const std::string host = primary ? "office" + std::to_string(n) + ".harrowgate.gov.uk"
                                       : "news" + std::to_string(n) + ".example.com";
      const std::string lead =
          primary ? "The Harrowgate paddleboard licence renewal deadline is March 5. "
                  : "Harrowgate paddleboard news and licence renewal chatter. ";
      // The snippet and the excerpt share a lead but use different seeds. For source 5 these are 5
      // and 8.
      results.push_back({{"source_number", n},
                         {"title", "Harrowgate paddleboard licence renewal " + std::to_string(n)},
                         {"url", "https://" + host + "/paddleboard-licence"},
                         {"snippet", filled(lead, 300, n)},
                         {"page_excerpt", filled(lead, 1800, n + 3)}});
    }
    searches.push_back({{"query", "Harrowgate paddleboard licence renewal"}, {"results", results}});
  }
  return {{"searches", searches}};
}

// Built on the first call and then shared by all four benchmarks. It is handed out as const, so a
// benchmark that needs a mutable turn must copy it.
const Json& trace() {
  static const Json TRACE = twenty_source_trace();
  return TRACE;
}

// Argument 0 is a marker for the ordinary question, not a length; 16000 goes to question_of as a
// character count.
std::string question(const benchmark::State& state) {
  return state.range(0) == 0 ? QUESTION : question_of(static_cast<size_t>(state.range(0)));
}

// The yardstick for the other three. It reads the shared trace without a copy, whereas their times
// include one copy per iteration.
void BM_TargetEvidenceCandidates(benchmark::State& state) {
  const std::string user_text = question(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrane::target_evidence_candidates(user_text, trace(), 50));
  }
}

void BM_AcceptedPrimaryAnchorReview(benchmark::State& state) {
  const std::string user_text = question(state);
  for (auto _ : state) {
    // A fresh copy for each iteration keeps anything the call writes into the turn from reaching
    // the next iteration, which would then measure different work.
    Json turn = trace();
    benchmark::DoNotOptimize(kestrane::accepted_primary_target_anchor_review(user_text, turn));
  }
}

void BM_AnswerReadyFollowupReason(benchmark::State& state) {
  const std::string user_text = question(state);
  // The review gives the date the primary sources state but cites 12 and 14, which are news hosts
  // whose lead gives no date.
  const Json review = {{"answer_ready", true},
                       {"direct_answer", "The paddleboard licence renewal deadline is March 5."},
                       {"supporting_sources", {12, 14}},
                       {"supporting_quote", "The deadline is March 5."}};
  for (auto _ : state) {
    Json turn = trace();
    benchmark::DoNotOptimize(kestrane::answer_ready_followup_reason(user_text, review, turn));
  }
}

void BM_SourceFocusedFollowupQuery(benchmark::State& state) {
  const std::string user_text = question(state);
  for (auto _ : state) {
    // Copied inside the loop as in the other benchmarks that take a mutable turn, so their times
    // carry the same overhead and can be compared.
    Json turn = trace();
    benchmark::DoNotOptimize(
        kestrane::build_source_focused_followup_query(user_text, "paddleboard licence", turn));
  }
}

// All four registrations use the same arguments and unit, so that rows for the same question
// length can be compared directly. Change them together.
BENCHMARK(BM_TargetEvidenceCandidates)->Arg(0)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptedPrimaryAnchorReview)->Arg(0)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerReadyFollowupReason)->Arg(0)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceFocusedFollowupQuery)->Arg(0)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace
