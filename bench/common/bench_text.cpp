// Throughput of the shared text and regex helpers on a page-sized mixed-script text.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"

namespace {

// Each of the 400 rounds adds one 73-byte line, 29,200 bytes in all. The line mixes ASCII with
// accented Latin, Greek capitals, a dash and a no-break space, and holds one date, one price and
// one percentage for the regex benchmarks to find.
std::string page_text() {
  std::string s;
  for (int i = 0; i < 400; ++i) {
    s += "Caf\xC3\xA9 opens March 5, 2024 at $12.50 \xE2\x80\x94 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 ";
    // The literal is split before "done" because a hex escape takes in every hex digit that
    // follows: joined up, the "d" would become part of the \xA0 escape.
    s += "r\xC3\xA9sum\xC3\xA9 100% ok\xC2\xA0"
         "done.\n";
  }
  return s;
}

// Built once and shared by reference, so the benchmarks that use it work on identical bytes and
// their throughputs can be compared.
const std::string& text() {
  static const std::string TEXT = page_text();
  return TEXT;
}

void BM_SanitizeValid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::sanitize_utf8(text()));
  // Bytes are iterations times the text size, which turns the time into a rate per byte of input,
  // whatever the size of the result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_SanitizeValid);

void BM_ToLower(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::to_lower(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ToLower);

void BM_CollapseWs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::collapse_ws(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_CollapseWs);

void BM_Splitlines(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::splitlines(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Splitlines);

// The three alternatives find a month with a day, a dollar amount and a percentage. Each line has
// one of each ("March 5", "$12.50", "100%"), so a pass yields 1,200 matches.
void BM_RegexFinditer(benchmark::State& state) {
  static const kestrane::Regex RE(
      "\\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\\.?\\s+\\d{1,2}\\b|"
      "\\$\\s?\\d+(?:\\.\\d+)?|\\b\\d+(?:\\.\\d+)?\\s?%",
      kestrane::RX_IGNORECASE);
  for (auto _ : state) benchmark::DoNotOptimize(RE.finditer(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RegexFinditer);

// Single spaces match too and are replaced by an equal space, so this measures many small
// replacements: at least 12 a line, 4,800 a pass.
void BM_RegexSubWhiteSpace(benchmark::State& state) {
  static const kestrane::Regex RE("\\s+");
  for (auto _ : state) benchmark::DoNotOptimize(RE.sub(text(), " "));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RegexSubWhiteSpace);

// The class is ASCII only, so accented letters split words: "Caf" is one match, and "r" and "sum"
// are two. That gives 13 matches a line and 5,200 a pass. Each match has at least one character,
// which the search loops below rely on.
const kestrane::Regex& word_re() {
  static const kestrane::Regex RE("[A-Za-z0-9']+");
  return RE;
}

// Many short matches: the cost per match of each way of visiting them.
void BM_RegexWordsFinditer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(word_re().finditer(text()).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RegexWordsFinditer);

void BM_RegexWordsForEachMatch(benchmark::State& state) {
  for (auto _ : state) {
    size_t total = 0;
    word_re().for_each_match(text(), [&](const kestrane::RegexMatchView& m) {
      // Summing the lengths makes use of each match without storing it. A line adds 37, so the
      // total is 14,800.
      total += m.end() - m.start();
      return true;
    });
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RegexWordsForEachMatch);

// search() from successive positions: each call copies the subject unless it is shared.
void BM_RegexSearchLoopCopying(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = 0;
    // Each search resumes at the end of the last match. This moves forward only because the
    // pattern cannot match an empty string; one that could would stay at the same position
    // forever. A pass makes 5,201 searches, the last finding nothing, so copying 29,200 bytes each
    // time adds up to about 152 MB.
    for (auto m = word_re().search(text()); m; m = word_re().search(text(), m->end())) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RegexSearchLoopCopying)->Unit(benchmark::kMillisecond);

void BM_RegexSearchLoopShared(benchmark::State& state) {
  for (auto _ : state) {
    // The one copy is made inside the timed loop, so its cost is counted, and all searches of the
    // pass then share it.
    auto subject = std::make_shared<const std::string>(text());
    size_t n = 0;
    for (auto m = word_re().search(subject); m; m = word_re().search(subject, m->end())) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RegexSearchLoopShared)->Unit(benchmark::kMillisecond);

// A match near the start of a long text: test() copies nothing, search() the whole text.
void BM_RegexEarlyHitSearch(benchmark::State& state) {
  // The first match is at offset 0, so matching costs next to nothing and the difference from
  // BM_RegexEarlyHitTest is the cost of the copy.
  for (auto _ : state) benchmark::DoNotOptimize(word_re().search(text()).has_value());
}
BENCHMARK(BM_RegexEarlyHitSearch);

void BM_RegexEarlyHitTest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(word_re().test(text()));
}
BENCHMARK(BM_RegexEarlyHitTest);

// raw_decode tried at every brace of a 64 KiB reply where no object closes: with the
// error text each failure counts lines and characters from the start of the text.
void json_every_brace(benchmark::State& state, bool want_error_text) {
  // Grows in 21-byte pieces until it reaches 64 KiB: 3,121 pieces, each with one brace and the
  // broken literal "tru", so decoding fails at each brace.
  std::string reply;
  while (reply.size() < 64 * 1024) reply += "{\"answer_ready\": tru\n";
  kestrane::JsonReadOptions options;
  options.want_error_text = want_error_text;
  for (auto _ : state) {
    size_t failures = 0;
    // Moves on by one character after a failure, so no brace is skipped. With error text the
    // counting from the start grows with the position, making the whole pass quadratic in the
    // reply length.
    for (size_t pos = reply.find('{'); pos != std::string::npos; pos = reply.find('{', pos + 1)) {
      failures += !kestrane::json_raw_decode(reply, pos, options).ok;
    }
    benchmark::DoNotOptimize(failures);
  }
}
// Both wrappers run the same loop on the same reply, so the gap between their times is the price
// of the error text.
void BM_JsonRawDecodeEveryBraceWithErrorText(benchmark::State& state) {
  json_every_brace(state, true);
}
BENCHMARK(BM_JsonRawDecodeEveryBraceWithErrorText)->Unit(benchmark::kMillisecond);
void BM_JsonRawDecodeEveryBraceOkOnly(benchmark::State& state) { json_every_brace(state, false); }
BENCHMARK(BM_JsonRawDecodeEveryBraceOkOnly)->Unit(benchmark::kMillisecond);

}  // namespace
