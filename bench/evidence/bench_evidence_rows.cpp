// Target evidence rows over a 20-result trace must cost at most 6x one token and value
// pass over every scored text, and a 16,000-character request must add no more than one
// analysis of it; the text functions must stay near linear up to 2 MiB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_text.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/temporal_contexts.h"
#include "backend/webanswer/token_scores.h"

namespace {

using kestrane::Json;

// Page text of about `length` code points: headings, sentences with dates and fees,
// table rows, blank lines.
std::string page_text(size_t length, int seed) {
  // The last piece holds multi-byte UTF-8 letters and punctuation, so lengths in code points and
  // in bytes differ, and the text functions meet non-ASCII input as well as plain ASCII.
  const std::string pieces[] = {
      "Fall term\n",
      "Tuition payment is due August 15, 2026 for returning students. ",
      "Late fees of $75 apply after the deadline.\n",
      "Spring term\n",
      "Payment for new students is due January 10, 2027; see the bursar's office. ",
      "Fee | Amount | Due\n",
      "Tuition | $5,000 | 9/1/2026\n",
      "\n",
      "The Larkfield College board meets during March to review the 2.5% increase. ",
      "Students may request a payment plan within 10 business days. ",
      "Questions? Call the office! Hours are 9 to 5.\n",
      "Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x80\x94 opening hours\xE2\x80\xA6 ",
  };
  std::string out;
  // The seed picks the first piece and the loop then cycles through all twelve, so seed 1 opens
  // with the tuition sentence and seed 13 gives the same text as seed 1 (13 % 12 = 1).
  for (size_t i = static_cast<size_t>(seed); kestrane::cp_length(out) < length; ++i) {
    out += pieces[i % std::size(pieces)];
  }
  // The loop stops only after passing the length, so the cut is made here. It counts code points,
  // which keeps a multi-byte character whole.
  return kestrane::cp_prefix(out, length);
}

// Builds a request of exactly `length` code points that opens with the real question and is padded
// with off-topic sentences. At 200 it is 76 characters of question, 74 of the first filler and 50
// of the second, so the cut can fall in the middle of a word.
std::string request_of(size_t length) {
  const std::string base =
      "When is the Larkfield College tuition payment deadline for the spring term? ";
  std::string out = base;
  const std::string filler[] = {
      "I also wonder about the parking permit renewal and the library card fees. ",
      "My friend Ed Sheeran said the Northern Valley Water Authority changed rules. ",
      "What about the 2025 housing deposit of $200 and the 5% discount?\n",
  };
  for (size_t i = 0; kestrane::cp_length(out) < length; ++i) out += filler[i % std::size(filler)];
  return kestrane::cp_prefix(out, length);
}

// One search with twenty results, each with a 3,000 code point snippet and excerpt, about 120,000
// code points besides titles. The excerpt's seed is three ahead of the snippet's, so the two
// fields of one result start at different pieces.
Json twenty_result_trace() {
  Json results = Json::array();
  for (int n = 1; n <= 20; ++n) {
    results.push_back(
        Json{{"source_number", n},
             {"title", "Larkfield College tuition payment deadlines " + std::to_string(n)},
             {"url", "https://www.larkfield.edu/tuition/" + std::to_string(n)},
             {"snippet", page_text(3000, n)},
             {"page_excerpt", page_text(3000, n + 3)}});
  }
  return Json{{"searches", Json::array({Json{{"query", "q"}, {"results", results}}})}};
}

// Splits the trace into the pieces the reference pass runs over. Titles and snippets go through
// the line splitter, while the excerpt goes through both the span and the pipe-cell splitter, so
// the same words can be counted twice. The trace must have at least one search, since only the
// first is read.
std::vector<std::string> scored_texts(const Json& trace) {
  std::vector<std::string> texts;
  for (const Json& result : trace["searches"][0]["results"]) {
    for (const auto& line :
         kestrane::evidence_candidate_lines(result["title"].get<std::string>())) {
      texts.push_back(line);
    }
    for (const auto& line :
         kestrane::evidence_candidate_lines(result["snippet"].get<std::string>())) {
      texts.push_back(line);
    }
    const std::string excerpt = result["page_excerpt"];
    for (const auto& span : kestrane::evidence_candidate_spans(excerpt)) texts.push_back(span);
    for (const auto& cell : kestrane::evidence_pipe_candidate_lines(excerpt)) texts.push_back(cell);
  }
  return texts;
}

// The argument is the request length. Request and trace are built before the loop, so only the
// candidate builder is timed.
void BM_TargetEvidenceCandidates(benchmark::State& state) {
  const std::string request = request_of(static_cast<size_t>(state.range(0)));
  const Json trace = twenty_result_trace();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrane::target_evidence_candidates(request, trace));
  }
}
// Both sizes use the same trace, so the /16000 time less the /200 time is what the long request
// adds. Compare that with the /16000 row of BM_RequestAnalysis.
BENCHMARK(BM_TargetEvidenceCandidates)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

// The reference: one token pass and one value pass over every scored text.
void BM_ReferenceTokenAndValuePass(benchmark::State& state) {
  // The texts are split before the loop, so the reference holds the token and value passes but not
  // the cost of splitting.
  const std::vector<std::string> texts = scored_texts(twenty_result_trace());
  // A plain count, not a rate: it shows how many texts one iteration covers, and a change in it
  // means the reference itself has moved.
  state.counters["texts"] = static_cast<double>(texts.size());
  for (auto _ : state) {
    for (const std::string& text : texts) {
      benchmark::DoNotOptimize(kestrane::meaningful_target_tokens(text));
      benchmark::DoNotOptimize(kestrane::DATE_OR_VALUE_RE.test(text));
    }
  }
}
BENCHMARK(BM_ReferenceTokenAndValuePass)->Unit(benchmark::kMillisecond);

// What the builder derives from the request once per call.
void BM_RequestAnalysis(benchmark::State& state) {
  const std::string request = request_of(static_cast<size_t>(state.range(0)));
  const Json trace = twenty_result_trace();
  for (auto _ : state) {
    // The steps feed each other and must keep this order: the terms go into the anchor check, the
    // entities into the action terms, and the action terms into the object terms.
    const auto terms = kestrane::trace_target_terms(request, trace);
    benchmark::DoNotOptimize(kestrane::has_enough_target_terms_for_evidence_anchor(request, terms));
    const auto entities = kestrane::target_entity_terms(request);
    const auto actions = kestrane::target_anchor_action_terms(
        request, kestrane::target_action_terms(request), entities);
    benchmark::DoNotOptimize(kestrane::target_action_object_terms(request, actions));
    benchmark::DoNotOptimize(kestrane::answer_signal_request(request));
    benchmark::DoNotOptimize(kestrane::request_calendar_qualifiers(request));
    benchmark::DoNotOptimize(kestrane::authority_request(request));
  }
}
// These sizes must match those of BM_TargetEvidenceCandidates, or the rows can no longer be
// compared.
BENCHMARK(BM_RequestAnalysis)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

// The text functions on 1 MiB and 2 MiB of page text.
template <typename Fn>
void run_on_text(benchmark::State& state, Fn fn) {
  // Built once, outside the timing. The results of `fn` are dropped here, so each callback has to
  // pass its own to DoNotOptimize, or the compiler may remove the work.
  const std::string text = page_text(static_cast<size_t>(state.range(0)), 0);
  for (auto _ : state) fn(text);
}
// The question shared by the deadline, value and temporal benchmarks, whose functions read the
// page text against a request.
const char* REQUEST = "When is the Larkfield College tuition payment deadline?";

void BM_Spans(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    benchmark::DoNotOptimize(kestrane::evidence_candidate_spans(t));
  });
}
void BM_PipeCells(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    benchmark::DoNotOptimize(kestrane::evidence_pipe_candidate_lines(t));
  });
}
void BM_Canonical(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    benchmark::DoNotOptimize(kestrane::canonical_evidence_candidate_text(t));
  });
}
void BM_CalendarQualifiers(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    benchmark::DoNotOptimize(kestrane::calendar_context_qualifiers(t));
  });
}
void BM_DeadlineDate(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    // The text gets blanks in front and a letter behind, so it is copied on every iteration and
    // the copy is part of the measured time. The row is the sum of this call and the next.
    benchmark::DoNotOptimize(kestrane::has_deadline_date_value(std::string(2, ' ') + t + "x"));
    benchmark::DoNotOptimize(kestrane::source_context_matches_query_intent(REQUEST, t));
  });
}
void BM_ValueSignal(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    benchmark::DoNotOptimize(kestrane::current_value_answer_signal(REQUEST, t, {"tuition"}));
    // A "who" question with its own terms takes the status check over the same page text; the row
    // gives the value and status checks together.
    benchmark::DoNotOptimize(kestrane::current_status_answer_signal(
        "Who is the current Larkfield College board chair?", t, {"board", "chair"}, 8));
  });
}
void BM_TemporalContexts(benchmark::State& s) {
  run_on_text(s, [](const std::string& t) {
    benchmark::DoNotOptimize(kestrane::evidence_candidate_temporal_contexts(REQUEST, t));
  });
}
// 64 KiB of blanks: look-behind separators and end-anchored patterns stay linear.
void BM_Blanks(benchmark::State& s) {
  // A pattern that rescans the run from each blank would need in the order of 65,536 x 65,536, or
  // about 4.3 billion, steps, so a loss of linearity shows at once in this row.
  const std::string blanks(static_cast<size_t>(s.range(0)), ' ');
  for (auto _ : s) {
    benchmark::DoNotOptimize(kestrane::evidence_candidate_lines("a." + blanks + "B"));
    // The closing "x" keeps the blanks from reaching the end of the text, so a pattern for
    // trailing blanks fails only after it has crossed the run.
    benchmark::DoNotOptimize(kestrane::current_value_answer_signal(
        "What is the current rate?", "rate is 5%." + blanks + "x", {"rate"}));
  }
}
// Passed to page_text as a count of code points, so the text is slightly more than this many
// bytes.
constexpr long MiB = 1 << 20;
// Each function runs at two sizes to show its growth: near linear means the second row takes about
// twice the first, while quadratic work would take about four times.
BENCHMARK(BM_Spans)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeCells)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Canonical)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarQualifiers)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeadlineDate)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueSignal)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemporalContexts)->Arg(MiB)->Arg(2 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blanks)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
