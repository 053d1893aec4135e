// The static single-fact answer and the final answer prompt for a review citing 8 sources
// whose grounding blocks hold 3,000 characters each, beside one
// source_context_answer_sentences pass over the same blocks: each should stay within 3x of
// that pass. Shown for the cheap and the costly path of each.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/source_sentences.h"
#include "backend/webanswer/static_answer.h"
#include "bench/support/filled_text.h"

namespace {

using kestrane::Json;

// Both fixtures and the review count sources with this constant, so every number the review cites
// has a block in the context and an entry in the trace.
constexpr int SOURCES = 8;
constexpr size_t BLOCK_LENGTH = 3000;

const std::string QUESTION = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string BROAD_QUESTION = "Harrowgate paddleboard licence office";
// Serves both as the opening words of the last source's excerpt and as the review's supporting
// quote, so the two match verbatim. It must stay above FAITHFUL, whose initializer reads it:
// globals in one file are initialized in order of definition.
const std::string QUOTE = "The paddleboard licence renewal deadline is March 5, 2025.";

// The filler shares words with the question, such as licence and renewal, but never states the
// deadline. Its multi-byte characters make byte and character counts differ.
std::string filled(const std::string& lead, size_t length, int seed) {
  return kestrane::bench::filled_text(
      lead, length, seed,
      {
          "Harbour users must follow the paddleboard code of conduct at all times. ",
          "The licence office opens on weekdays from 9 to 5; renewal fees are listed below.\n",
          "Renewal forms for Harrowgate licences are available at the harbour desk and online. ",
          "Mooring fees rose 3.5% to $120 in 2025 after the marina expansion. ",
          "Caf\xC3\xA9 hours \xE2\x80\x94 see the notice board\xE2\x80\xA6 ",
          "Paddleboard | Licence | Renewal\n",
      });
}

// The same sources in two forms: numbered text blocks in `context`, structured results in `trace`.
// Title, URL, snippet and excerpt must agree between them.
struct Turn {
  std::string context;
  Json trace;
};

// Sources 1-8; only the last one states the deadline when `answer_in_last` is set, else
// none does.
Turn turn(bool answer_in_last) {
  Turn out;
  Json results = Json::array();
  for (int n = 1; n <= SOURCES; ++n) {
    const std::string lead = answer_in_last && n == SOURCES ? QUOTE + " " : "";
    const std::string title = "Harrowgate paddleboard licences " + std::to_string(n);
    const std::string url = "https://harrowgate.gov.uk/licence/" + std::to_string(n);
    const std::string head = "[" + std::to_string(n) + "] " + title + "\nURL: " + url +
                             "\nSnippet: Licence notes.\nPage excerpt: ";
    // The head counts towards the block's length, in characters rather than bytes: for source 1 it
    // takes 117, which leaves 2,883 of the 3,000 for the excerpt. A head longer than BLOCK_LENGTH
    // would wrap the unsigned subtraction.
    const std::string excerpt = filled(lead, BLOCK_LENGTH - kestrane::cp_length(head), n);
    out.context += (n > 1 ? "\n\n" : "") + head + excerpt;
    results.push_back({{"source_number", n},
                       {"title", title},
                       {"url", url},
                       {"snippet", "Licence notes."},
                       {"page_excerpt", excerpt}});
  }
  // The trace records a single search that returned all the results.
  out.trace = {{"searches", {{{"query", "paddleboard licence renewal"}, {"results", results}}}}};
  return out;
}

// Built on the first call and then kept, so callers can hold a reference; the benchmarks fetch it
// before their timed loop.
const Turn& answered_turn() {
  static const Turn TURN = turn(true);
  return TURN;
}
const Turn& unanswered_turn() {
  static const Turn TURN = turn(false);
  return TURN;
}

// Cites every source, although at most the last one contains the quote.
Json review(const std::string& direct_answer) {
  Json sources = Json::array();
  for (int n = 1; n <= SOURCES; ++n) sources.push_back(n);
  return {{"answer_ready", true},
          {"answer_shape", "single_fact"},
          {"direct_answer", direct_answer},
          {"supporting_sources", sources},
          {"supporting_quote", QUOTE},
          {"target_match", true},
          {"source_requirement", "official_or_primary"},
          {"source_authority", "official"}};
}

const Json FAITHFUL = review("The renewal deadline for paddleboard licences is March 5, 2025.");

void BM_SourceContextAnswerSentences(benchmark::State& state) {
  const Turn& t = answered_turn();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrane::source_context_answer_sentences(t.context, QUESTION));
  }
}

// 0: the quote stands in the last source; 1: no source answers, so every block is mined.
void BM_StaticAcceptedSingleFactAnswer(benchmark::State& state) {
  const bool answered = state.range(0) == 0;
  const Turn& t = answered ? answered_turn() : unanswered_turn();
  const std::string answer =
      kestrane::static_accepted_single_fact_answer(QUESTION, t.context, FAITHFUL, t.trace);
  // True in both wrong cases: an empty answer when the quote is present, or a non-empty one when
  // it is absent. The error set here keeps the timed loop from running.
  if (answer.empty() == answered) state.SkipWithError("the fixture no longer takes this path");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kestrane::static_accepted_single_fact_answer(QUESTION, t.context, FAITHFUL, t.trace));
  }
}

// 0: the review's answer becomes the anchor; 1: a broad look-up without a review mines the
// sources for a top-match sentence.
void BM_BuildFinalAnswerPrompt(benchmark::State& state) {
  const Turn& t = answered_turn();
  // A null value stands for the missing review; it is a named local so that `evidence` can refer
  // to it without a copy.
  const Json none;
  const bool reviewed = state.range(0) == 0;
  const Json& evidence = reviewed ? FAITHFUL : none;
  const std::string& question = reviewed ? QUESTION : BROAD_QUESTION;
  // Text found in the prompt only if the intended branch was taken; changing the prompt's wording
  // means changing it here too.
  const std::string_view expected = reviewed ? "Cited answer anchor" : "Assumed top-match";
  const std::string prompt =
      kestrane::build_final_answer_prompt(question, t.context, evidence, "", t.trace);
  if (prompt.find(expected) == std::string::npos) {
    state.SkipWithError("the fixture no longer takes this path");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kestrane::build_final_answer_prompt(question, t.context, evidence, "", t.trace));
  }
}

// All three report in microseconds, so the rows compare directly with this baseline.
BENCHMARK(BM_SourceContextAnswerSentences)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StaticAcceptedSingleFactAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildFinalAnswerPrompt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
