// The HTML readers, the text cleaning and the excerpt selection over hostile pages.
// Target: a 750 KB page in under 100 ms per reader, and doubling the page at most
// doubles the time (compare the 375000, 750000 and 1500000 rows of one shape;
// doubling.py runs the sizes interleaved and prints the ratios).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/duckduckgo_reader.h"
#include "backend/core/page_excerpts.h"
#include "backend/core/page_text_reader.h"
#include "backend/core/search_text.h"

namespace {

using namespace kestrane;

constexpr size_t COLD_BYTES = 24u << 20;

std::string fill(size_t size, std::string_view prefix, std::string_view unit,
                 std::string_view suffix = "") {
  std::string out(prefix);
  while (out.size() + unit.size() + suffix.size() <= size) out += unit;
  out += suffix;
  return out;
}

enum Shape {
  UNCLOSED_TAGS,      // elements opened and never closed, text between them
  UNCLOSED_QUOTES,    // attributes whose quote never closes
  UNCLOSED_COMMENTS,  // comment openers without an end
  NESTED,             // deeply nested elements, then their end tags
  NESTED_SKIPPED,     // deeply nested skipped elements
  AMPERSANDS,         // bare ampersands
  REFERENCES,         // reference-like runs that never resolve
  HUGE_ATTRIBUTE,     // one attribute value as large as the page
  RESULT_CONTAINERS,  // DuckDuckGo result containers opened and never closed
  SHAPE_COUNT,
};

const char* const SHAPE_NAMES[] = {"unclosed_tags", "unclosed_quotes", "unclosed_comments",
                                   "nested",        "nested_skipped",  "ampersands",
                                   "references",    "huge_attribute",  "result_containers"};

std::string hostile_page(int shape, size_t size) {
  switch (shape) {
    case UNCLOSED_TAGS:
      return fill(size, "", "<div><p class=x>word &amp; <b>more ");
    case UNCLOSED_QUOTES:
      return fill(size, "<p>", "<a title = 'x b=\"y >text ");
    case UNCLOSED_COMMENTS:
      return fill(size, "text", "<!-- a -- b <!- ");
    case NESTED: {
      const size_t depth = size / 12;
      std::string out;
      for (size_t i = 0; i < depth; ++i) out += "<li>";
      out += "deep";
      while (out.size() + 5 <= size) out += "</li>";
      return out;
    }
    case NESTED_SKIPPED:
      return fill(size, "", "<svg>", "text");
    case AMPERSANDS:
      return fill(size, "", "&");
    case REFERENCES:
      return fill(size, "", "&notanentityatallbutverylongname&#x&#99999999999999;&ampx");
    case HUGE_ATTRIBUTE:
      return fill(size, "<a title=\"", "xy &amp; ", "\">text</a>");
    case RESULT_CONTAINERS:
      return fill(size, "",
                  "<div class=\"result results_links\"><a class=result__a href=\"//duckduckgo."
                  "com/l/?uddg=https%3A%2F%2Fa.example%2F&amp;rut=1\">T</a><div>");
  }
  return {};
}

// Copies of one page, together larger than a core's cache, read in turn: the backend reads
// each page once, fresh from the network, so no size gets to keep its page cached.
struct PageCopies {
  std::vector<std::string> pages;
  size_t next = 0;
  PageCopies(int shape, size_t size) {
    const std::string page = hostile_page(shape, size);
    const size_t count = std::max<size_t>(2, COLD_BYTES / page.size());
    pages.assign(count, page);
  }
  size_t page_size() const { return pages.front().size(); }
  const std::string& take() {
    const std::string& page = pages[next];
    next = (next + 1) % pages.size();
    return page;
  }
};

void set_page_size_args(benchmark::internal::Benchmark* bench) {
  for (int shape = 0; shape < SHAPE_COUNT; ++shape) {
    for (long size : {375000L, 750000L, 1500000L}) bench->Args({shape, size});
  }
  bench->Unit(benchmark::kMillisecond);
}

void BM_PageTextReader(benchmark::State& state) {
  state.SetLabel(SHAPE_NAMES[state.range(0)]);
  PageCopies copies(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) {
    PageTextParser reader;
    reader.feed(copies.take());
    benchmark::DoNotOptimize(reader.text());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copies.page_size()));
}
BENCHMARK(BM_PageTextReader)->Apply(set_page_size_args);

void BM_DuckDuckGoReader(benchmark::State& state) {
  state.SetLabel(SHAPE_NAMES[state.range(0)]);
  PageCopies copies(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) {
    DuckDuckGoHTMLParser reader;
    reader.feed(copies.take());
    benchmark::DoNotOptimize(reader.results().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copies.page_size()));
}
BENCHMARK(BM_DuckDuckGoReader)->Apply(set_page_size_args);

void BM_CleanPageText(benchmark::State& state) {
  state.SetLabel(SHAPE_NAMES[state.range(0)]);
  PageCopies copies(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(clean_page_text(copies.take()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copies.page_size()));
}
BENCHMARK(BM_CleanPageText)->Apply(set_page_size_args);

// Excerpt selection: a long page dense with the query's terms, as many lines (line
// excerpt) or as one line (window fallback).
std::string dense_text(bool lines, size_t size) {
  const std::string_view unit =
      "storm rainfall flooding residents evacuated city council emergency shelters ";
  std::string out;
  size_t n = 0;
  while (out.size() + unit.size() + 16 <= size) {
    out += unit;
    if (++n % 3 == 0) out += lines ? "on March 5\n" : "x ";
  }
  return out;
}

void BM_PageExcerpt(benchmark::State& state) {
  const bool lines = state.range(0) != 0;
  const std::string text = dense_text(lines, state.range(1));
  state.SetLabel(lines ? "many_lines" : "one_line");
  const std::string query = "storm flooding residents evacuated council emergency shelters";
  for (auto _ : state) {
    benchmark::DoNotOptimize(relevant_page_excerpt(text, query, "City rainfall news"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PageExcerpt)
    ->ArgsProduct({{0, 1}, {375000, 750000, 1500000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
