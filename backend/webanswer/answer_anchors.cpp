/*
 * Shapes an answer sentence: target_anchor_direct_answer turns evidence text into one line, and
 * cited_answer_anchor puts a source number before the closing mark. Both collapse whitespace
 * first, so the later pattern tests see a single line.
 */
#include "backend/webanswer/answer_anchors.h"

#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"

namespace kestrane {
namespace {

bool ends_with_final_mark(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

}  // namespace

std::string target_anchor_direct_answer(std::string_view text) {
  std::string answer = collapse_ws(text);
  if (answer.find(" | ") != std::string::npos) {
    std::vector<std::string> cells;
    for (const std::string& piece : split(answer, " | ")) {
      std::string cell = strip_chars(piece, " .");
      if (!cell.empty()) cells.push_back(std::move(cell));
    }
    // "Deadline | 3 May." becomes "Deadline: 3 May." With fewer than two non-empty cells the
    // collapsed text stays as it is, and no full stop is added.
    if (cells.size() >= 2) answer = join(cells, ": ") + ".";
  } else if (!answer.empty() && !ends_with_final_mark(answer)) {
    answer += ".";
  }
  return clip_trace_text(answer, ANCHOR_ANSWER_LIMIT);
}

std::string cited_answer_anchor(std::string_view direct_answer,
                                const std::vector<long long>& sources, bool replace_existing) {
  static const Regex TERMINAL(R"(([.!?]?)\s*$)");
  static const Regex TRAILING_GROUP(R"(\s*\[\s*\d+(?:\s*,\s*\d+)*\s*\]\s*$)");
  static const Regex SINGLE_CITATION(R"(\[\d+\]\s*[\.\!\?]?\s*$)");
  std::string answer = collapse_ws(direct_answer);
  if (answer.empty() || sources.empty()) return answer;
  if (replace_existing) {
    // The mark is set aside so that the group before it can be matched at the end: "Paris [2]."
    // splits into "Paris [2]" and ".", then becomes "Paris.".
    const auto terminal = TERMINAL.search(answer);
    const std::string mark = terminal ? terminal->group(1) : "";
    const std::string body = rstrip(answer.substr(0, terminal ? terminal->start() : answer.size()));
    const std::string stripped = rstrip(TRAILING_GROUP.sub(body, ""));
    if (stripped != body) answer = stripped + mark;
  }
  // Stopping here keeps a repeated call from adding a second citation.
  if (SINGLE_CITATION.test(answer)) return answer;
  answer = rstrip(answer);
  std::string terminal = ".";
  if (ends_with_final_mark(answer)) {
    terminal = answer.substr(answer.size() - 1);
    answer = rstrip(answer.substr(0, answer.size() - 1));
  }
  return answer + " [" + std::to_string(sources.front()) + "]" + terminal;
}

}  // namespace kestrane
