/*
 * Reads and writes numbered source blocks: a head line with a bracketed number, followed by lines
 * that belong to it until the next head. Two functions scan an existing context text line by line
 * through item_head, one listing the numbers and one keeping the wanted blocks. The third builds a
 * block from the trace in the same form.
 */
#include "backend/webanswer/cited_context.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/trace_sources.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

enum class Head { NONE, NUMBER, TOO_LARGE };

// Whether the line is an item head, and its number. A number too large for 64 bits still
// opens a block, one that no caller can want.
Head item_head(std::string_view line, long long& number) {
  // Whitespace must follow the bracket, so a bare "[3]" does not open a block. The caller's number
  // is written only when NUMBER is returned.
  static const Regex ITEM_HEAD(R"(\[(\d+)\]\s+)");
  const auto match = ITEM_HEAD.match(line);
  if (!match) return Head::NONE;
  const std::optional<long long> parsed = parse_int(match->group(1));
  if (!parsed) return Head::TOO_LARGE;
  number = *parsed;
  return Head::NUMBER;
}

}  // namespace

std::vector<long long> source_numbers_in_context(std::string_view context) {
  std::vector<long long> numbers;
  for (const std::string& line : splitlines(context)) {
    long long number = 0;
    if (item_head(line, number) != Head::NUMBER) continue;
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
      numbers.push_back(number);
    }
  }
  return numbers;
}

std::string cited_source_context(std::string_view context, const std::vector<long long>& sources) {
  if (context.empty() || sources.empty()) return "";
  const std::set<long long> wanted(sources.begin(), sources.end());
  std::vector<std::string> kept;
  // Carries the current block's state from line to line, and text before the first head is
  // dropped. With source 2 wanted, the lines "[1] A", "x", "[2] B", "y" leave "[2] B" and "y".
  bool active = false;
  for (std::string& line : splitlines(context)) {
    long long number = 0;
    switch (item_head(line, number)) {
      case Head::NUMBER:
        active = wanted.contains(number);
        break;
      case Head::TOO_LARGE:
        // An unreadable number still ends the block before it; otherwise its lines would be
        // credited to the previous source.
        active = false;
        break;
      case Head::NONE:
        break;
    }
    if (active) kept.push_back(std::move(line));
  }
  return clip_trace_text(join(kept, "\n"), TRACE_EXCERPT_LIMIT);
}

std::string cited_trace_source_context(const Json& trace, long long source_number) {
  if (!truthy(trace)) return "";
  const TraceResults lookup = trace_results_by_source(trace);
  const auto found = lookup.find(source_number);
  if (found == lookup.end() || !truthy(found->second)) return "";
  const Json& result = found->second;
  // The head has the form item_head recognizes, and the space after the bracket keeps it valid
  // even when the title is empty.
  std::vector<std::string> lines = {
      "[" + std::to_string(source_number) + "] " + text_of(get(result, "title")),
      "URL: " + text_of(get(result, "url"))};
  const std::string snippet = strip(text_of(get(result, "snippet")));
  if (!snippet.empty()) lines.push_back("Snippet: " + snippet);
  const std::string excerpt = strip(text_of(get(result, "page_excerpt")));
  if (!excerpt.empty()) lines.push_back("Page excerpt: " + excerpt);
  return clip_trace_text(join(lines, "\n"), TRACE_EXCERPT_LIMIT);
}

}  // namespace kestrane
