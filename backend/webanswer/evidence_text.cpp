/*
 * Breaks text into blocks of short lines, then builds spans that put a date or value back together
 * with the labels above it. Blank lines end a block, and no span reaches across that border, so
 * labels are never taken from a separate paragraph. The flat line list and the spans both start
 * from the same block cutter, while table cells are read from the raw lines on their own path.
 */
#include "backend/webanswer/evidence_text.h"

#include <set>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/evidence_dates.h"

namespace kestrane {
namespace {

// How far above a value line the search for labels goes; it also bounds the joined spans per value
// line to three.
constexpr size_t MAX_LABEL_LINES = 3;

// Splits on the white space after "!" or "?", or after a full stop that follows two letters or
// digits and precedes a capital or digit. "Closes Friday. Apply now" is cut in two, while "U.S.
// Open" stays whole because only one letter stands directly before the stop. The lookarounds
// consume nothing, so punctuation stays with its sentence.
const Regex& sentence_boundary_re() {
  static const Regex RE(R"((?<=[!?])\s+|(?<=[A-Za-z0-9]{2}\.)\s+(?=[A-Z0-9]))");
  return RE;
}

}  // namespace

std::vector<std::vector<std::string>> evidence_candidate_blocks(std::string_view text) {
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string> block;
  for (const std::string& raw_line : splitlines(text)) {
    const std::string line = collapse_ws(raw_line);
    // Tested after collapsing, so a line of only spaces ends a block too. Several blank lines in a
    // row add no empty blocks.
    if (line.empty()) {
      if (!block.empty()) blocks.push_back(std::move(block));
      // The move leaves the vector in an unspecified state; clearing it makes it reliably empty
      // for the next block.
      block.clear();
      continue;
    }
    for (const std::string& part : sentence_boundary_re().split(line)) {
      const std::string cleaned = strip(part);
      if (!cleaned.empty()) block.push_back(cp_prefix(cleaned, EVIDENCE_LINE_LIMIT));
    }
  }
  // Text need not end in a blank line, so the last block is stored here.
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

std::vector<std::string> evidence_candidate_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& block : evidence_candidate_blocks(text)) {
    for (auto& line : block) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> evidence_pipe_candidate_lines(std::string_view text) {
  std::vector<std::string> cells;
  std::set<std::string> seen;
  for (const std::string& raw_line : splitlines(text)) {
    if (raw_line.find('|') == std::string::npos) continue;
    const std::string line = collapse_ws(raw_line);
    for (const std::string& part : split(line, "|")) {
      const std::string cleaned = collapse_ws(part);
      if (cleaned.empty()) continue;
      // The first spelling of a cell wins: "Fee" followed by "FEE" keeps "Fee".
      if (!seen.insert(to_lower(cleaned)).second) continue;
      cells.push_back(cp_prefix(cleaned, EVIDENCE_LINE_LIMIT));
    }
  }
  return cells;
}

std::vector<std::string> evidence_candidate_spans(std::string_view text) {
  return evidence_block_spans(evidence_candidate_blocks(text));
}

std::vector<std::string> evidence_block_spans(const EvidenceBlocks& blocks) {
  std::vector<std::string> spans;
  std::set<std::string> seen;
  auto add_span = [&](const std::vector<const std::string*>& parts) {
    // Collapsing the parts joined by spaces also strips each part and skips blank ones.
    std::string span;
    if (parts.size() == 1) {
      span = collapse_ws(*parts.front());
    } else {
      std::string joined;
      for (const std::string* part : parts) {
        if (!joined.empty()) joined += ' ';
        joined += *part;
      }
      span = collapse_ws(joined);
    }
    if (span.empty()) return;
    // Four lines of 260 characters with their spaces come to 1043, so joins can pass the limit.
    // The cut may fall just after a space, hence the strip. Duplicates are tested on the cut text.
    if (cp_length(span) > EVIDENCE_SPAN_LIMIT) span = rstrip(cp_prefix(span, EVIDENCE_SPAN_LIMIT));
    if (seen.insert(to_lower(span)).second) spans.push_back(std::move(span));
  };
  for (const auto& lines : blocks) {
    // Whether each line carries a date or value, tested once per line.
    std::vector<bool> valued(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) valued[i] = DATE_OR_VALUE_RE.test(lines[i]);
    for (size_t index = 0; index < lines.size(); ++index) {
      add_span({&lines[index]});
      if (!valued[index] || index == 0) continue;
      std::vector<const std::string*> preceding;  // nearest first
      bool label_has_value = false;
      for (size_t back = 1; back <= MAX_LABEL_LINES && back <= index; ++back) {
        // One value line within reach cancels the joins altogether, even with the labels between.
        // In "Fee", "$40", "Deadline", "Mar 5" the amount is joined to "Fee", but the date stays
        // alone because "$40" is two lines up.
        if (valued[index - back]) {
          label_has_value = true;
          break;
        }
        preceding.push_back(&lines[index - back]);
      }
      if (label_has_value) continue;
      // Shortest join first: the nearest label line, then two, then three.
      for (size_t count = 1; count <= preceding.size(); ++count) {
        // The labels are stored nearest first, so the reversed tail restores reading order. For
        // lines A, B, C and a value, the list is C, B, A; a count of 2 yields B, C and then the
        // value.
        std::vector<const std::string*> parts(preceding.rend() - count, preceding.rend());
        parts.push_back(&lines[index]);
        add_span(parts);
      }
    }
  }
  return spans;
}

}  // namespace kestrane
