// The review-judging text scans (future dates, note rewriting, the clarification tests and
// the span search) beside the result-review parser, on 1 MiB and 2 MiB of hostile text.
// Each must stay under 50 ms at 1 MiB and grow at most 2.5x at 2 MiB.

#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/ambiguity_assumptions.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/quote_anchors.h"
#include "backend/webanswer/result_review.h"

namespace {

using kestrane::Json;

std::string fill(size_t size, std::string_view unit) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

std::string hostile(int shape, size_t size) {
  switch (shape) {
    case 0:  // digit runs after month words
      return fill(size, "March 12345678901234567890, 2099 ");
    case 1:  // "March" repeated, never a date
      return fill(size, "March ");
    case 2:  // a future date every few characters, each with a transition phrase
      return fill(size, "effective March 5th, 2099; ");
    case 3:  // the phrases the note rewrites, again and again
      return fill(size, "The search results show several people; based on the search results, ");
    case 4:  // one long near miss: the phrase apart from its last letter, blanks between
      return "The search" + fill(size - 20, " ") + "results sho";
    case 6:  // a future date every few characters, none announcing a change
      return fill(size, "March 5th, 2099; ");
    default:  // white space runs between the parts of a date and of the clarifying phrases
      return fill(size, "Sept \t\n 3 \t could \n\n refer \t\t ");
  }
}

constexpr int SHAPES = 7;
constexpr long MIB = 1 << 20;

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  const std::string text = hostile(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(fn(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_future_dates_in_text(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::future_dates_in_text(t, kestrane::CalendarDate{2030, 1, 1}).size();
  });
}
void BM_future_effective_current_mismatch(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::future_effective_current_mismatch("Who is it right now?", t);
  });
}
void BM_sanitized_insufficient_review_note(benchmark::State& state) {
  run(state,
      [](const std::string& t) { return kestrane::sanitized_insufficient_review_note(t).size(); });
}
void BM_is_clarifying_insufficient_note(benchmark::State& state) {
  run(state, [](const std::string& t) { return kestrane::is_clarifying_insufficient_note(t); });
}
void BM_final_insufficient_review_note(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::final_insufficient_review_note(Json{{"insufficient_answer_note", t}}).size();
  });
}
void BM_accepted_review_ambiguity_note(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::accepted_review_ambiguity_note(
               Json{{"answer_ready", true}, {"direct_answer", t}})
        .size();
  });
}
// Half the text with a letter it lacks at the end: a near miss at every period of the
// repeating shapes, before and after compaction.
void BM_text_span_is_in_context(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::text_span_is_in_context(t.substr(0, t.size() / 2) + "q", t);
  });
}
// The existing parser on the same inputs, for scale.
void BM_parse_result_review(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::parse_result_review(Json{{"text", t}}).size();
  });
}

#define JUDGING_BENCH(fn)                                                            \
  BENCHMARK(fn)                                                                      \
      ->ArgsProduct({benchmark::CreateDenseRange(0, SHAPES - 1, 1), {MIB, 2 * MIB}}) \
      ->Unit(benchmark::kMillisecond)
JUDGING_BENCH(BM_future_dates_in_text);
JUDGING_BENCH(BM_future_effective_current_mismatch);
JUDGING_BENCH(BM_sanitized_insufficient_review_note);
JUDGING_BENCH(BM_is_clarifying_insufficient_note);
JUDGING_BENCH(BM_final_insufficient_review_note);
JUDGING_BENCH(BM_accepted_review_ambiguity_note);
JUDGING_BENCH(BM_text_span_is_in_context);
JUDGING_BENCH(BM_parse_result_review);

}  // namespace
