/*
 * Follows page text on its way to a list of distinct evidence rows. Text is cut into lines and
 * sentences, lines with a value are also joined to the labels above them, and table rows are split
 * into cells at the bars. Canonical text then strips markers and labels, so that the same fact
 * worded in several ways compares equal. Deduplication relies on this: rows with the same source
 * and canonical text collapse into the best one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_text.h"

namespace kestrane {
namespace {

using Lines = std::vector<std::string>;

TEST(EvidenceSegmentation, SpansJoinValueLinesToTheirLabels) {
  // A value line is followed by its joins with one, two and at most three lines above it. With
  // four labels "A" to "D", the longest join starts at "B". Repeats are dropped regardless of case
  // and the first spelling stays, even across a blank line.
  EXPECT_EQ(
      evidence_candidate_spans("Application deadlines\nFall term\nApply by March 5"),
      (Lines{"Application deadlines", "Fall term", "Apply by March 5", "Fall term Apply by March 5",
             "Application deadlines Fall term Apply by March 5"}));
  struct Case {
    const char* text;
    Lines spans;
  } cases[] = {
      // A blank line ends the block; joins never cross it.
      {"Deadlines\n\nApply by March 5", {"Deadlines", "Apply by March 5"}},
      {"March 5\nNote", {"March 5", "Note"}},
      {"Deadline\nMarch 5\nNote\n2024 results",
       {"Deadline", "March 5", "Deadline March 5", "Note", "2024 results"}},
      {"A\nB\nC\nD\nJune 3",
       {"A", "B", "C", "D", "June 3", "D June 3", "C D June 3", "B C D June 3"}},
      {"Open daily\n\nOpen daily\nOPEN DAILY", {"Open daily"}},
      {"Fees | Amount\nTuition | $5,000",
       {"Fees | Amount", "Tuition | $5,000", "Fees | Amount Tuition | $5,000"}},
      {"", {}},
      {" \n\t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_candidate_spans(c.text), c.spans) << c.text;
}

// A full stop doesn't cut after "$5.", "5%." or "U.S.", but "Dr." gets no such treatment and is
// split from "Smith". CRLF leaves no empty line between its two neighbours.
TEST(EvidenceSegmentation, SentencesAndLineBreaks) {
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"Rents fell. It costs $5. Call now! ok?", {"Rents fell.", "It costs $5. Call now!", "ok?"}},
      {"The U.S. Army base", {"The U.S. Army base"}},
      {"Ask Dr. Smith", {"Ask Dr.", "Smith"}},
      {"Prices rose 5%. Rents fell.", {"Prices rose 5%. Rents fell."}},
      {"Sale ends soon! Buy now", {"Sale ends soon!", "Buy now"}},
      {"a\rb\r\nc\fd\u2028e\u0085f\vg", {"a", "b", "c", "d", "e", "f", "g"}},
      {"  spaced \t  out  ", {"spaced out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_candidate_lines(c.text), c.lines) << c.text;
  // A no-break space is white space: the line reads "March 5" and carries a date.
  EXPECT_EQ(evidence_candidate_spans("Deadline\nMarch\u00a05"),
            (Lines{"Deadline", "March 5", "Deadline March 5"}));
}

TEST(EvidenceSegmentation, LengthLimitsCountCodePoints) {
  const std::string sentence = std::string(299, 'a') + ".";
  const Lines lines = evidence_candidate_lines(sentence);
  ASSERT_EQ(lines.size(), 1u);
  // The sentence has 300 characters and keeps the first 260, so its final stop is lost.
  EXPECT_EQ(lines[0], std::string(260, 'a'));
  // A cut never splits a code point.
  const std::string wide = repeat("\xC3\xA9", 300);
  // Each of these characters takes two bytes. The result is 260 characters in 520 bytes; a limit
  // counted in bytes would keep only 130.
  EXPECT_EQ(evidence_candidate_lines(wide), Lines{repeat("\xC3\xA9", 260)});
  EXPECT_EQ(evidence_pipe_candidate_lines(wide + " |"), Lines{repeat("\xC3\xA9", 260)});
  // Four lines of 259 characters, the last with a value, join into 1,039 characters and
  // keep 560; a blank at the cut is dropped.
  const std::string label(259, 'x');
  const std::string value_line = std::string(254, 'y') + " 2024";
  const Lines spans =
      evidence_candidate_spans(label + "\n" + label + "\n" + label + "\n" + value_line);
  // The three equal labels leave a single span. With the value line and its joins to one, two and
  // three labels that makes five.
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(cp_length(spans.back()), 560u);
  // With the 560th character a blank, the span ends one character earlier.
  const Lines trimmed = evidence_candidate_spans(label + "\n" + label + "\n" +
                                                 std::string(39, 'x') + "\n" + value_line);
  // 259 + 1 + 259 + 1 + 39 is 559, so the blank before the value line is the 560th character and
  // is trimmed.
  EXPECT_EQ(cp_length(trimmed.back()), 559u);
  EXPECT_NE(trimmed.back().back(), ' ');
}

// Cells compare without regard to case across the whole text, so "A" and "B" on the second line
// add nothing. Empty cells at the outer bars are skipped, and a line without a bar yields no cell.
TEST(EvidenceSegmentation, PipeCellsDistinctAcrossLines) {
  struct Case {
    const char* text;
    Lines cells;
  } cases[] = {
      {"a | b | A\nB|a", {"a", "b"}},
      {"| Fees | Amount |\n|---|---|\n|---|---|", {"Fees", "Amount", "---"}},
      {"Fees | Amount\nTuition | $5,000", {"Fees", "Amount", "Tuition", "$5,000"}},
      {"no bars here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_pipe_candidate_lines(c.text), c.cells) << c.text;
}

// A label goes if at most eight words stand before the value; with nine the text stays whole. The
// nine Cyrillic words don't count towards that limit. One marker is removed, not a run of them, so
// "- - x" keeps its second dash, and in "x 2024: $5" the cut stops at the first value.
TEST(CanonicalEvidenceText, LabelsAndMarkersGo) {
  struct Case {
    std::string text;
    const char* canonical;
  } cases[] = {
      {"Deadline: March 5, 2025", "march 5, 2025"},
      {"\u2022 Tuition: $5,000 per year", "$5,000 per year"},
      {"1. The 2024 rate is 5%", "2024 rate is 5%"},
      {"Fee | $25", "$25"},
      {"Price  -  $5", "$5"},
      {"- Cost | $5", "$5"},
      {"one two three four five six seven eight $5", "$5"},
      {"one two three four five six seven eight nine $5",
       "one two three four five six seven eight nine $5"},
      {"2)Closing 5%", "5%"},
      {"- - x", "- x"},
      {": $5", ": $5"},
      {"x 2024: $5", "2024: $5"},
      {"Fall term Apply by March 5", "march 5"},
      {"Application deadlines Fall term Apply by March 5", "march 5"},
      {"\u0420\u0430\u0437 \u0434\u0432\u0430 \u0442\u0440\u0438 \u0447\u0435\u0442\u044b\u0440"
       "\u0435 \u043f\u044f\u0442\u044c \u0448\u0435\u0441\u0442\u044c \u0441\u0435\u043c\u044c "
       "\u0432\u043e\u0441\u0435\u043c\u044c \u0434\u0435\u0432\u044f\u0442\u044c $5",
       "$5"},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_evidence_candidate_text(c.text), c.canonical) << c.text;
  }
}

TEST(DedupeEvidenceCandidates, BestRowAtTheFirstPosition) {
  // Source, score and value count are passed as Json so that a case can supply a wrong type.
  auto row = [](Json source, const char* text, bool signal, Json score, Json values) {
    return Json{{"source_number", source},
                {"text", text},
                {"has_answer_signal", signal},
                {"score", score},
                {"evidence_value_count", values}};
  };
  const Json rows = Json::array({
      row(3, "Apply by March 5", false, 50, 1),
      row(4, "Apply by March 5", false, 1, 1),
      row(3, "Other line", false, 1, 0),
      row(3, "Deadline: March 5", true, 1, 1),
      row(3, "  ", true, 99, 0),
      Json{{"source_number", 3}},
  });
  const Json kept = dedupe_evidence_candidates(rows);
  ASSERT_EQ(kept.size(), 3u);
  // Rows 0 and 3 share source 3 and the canonical text "march 5". The answer signal outranks the
  // score, so row 3 wins with 1 against 50, yet it takes the place of row 0. Row 1 survives
  // because its source differs, and rows with blank or absent text vanish.
  EXPECT_EQ(kept[0], rows[3]);
  EXPECT_EQ(kept[1], rows[1]);
  EXPECT_EQ(kept[2], rows[2]);

  // Score, then fewer values, then the shorter text, then the first row.
  struct Case {
    Json first, second;
    int winner;
  } cases[] = {
      {row(1, "Fee $5", true, 2, 1), row(1, "Fee: $5", true, 3, 1), 1},
      {row(1, "Fee $5", true, 2, 2), row(1, "Fee: $5", true, 2, 1), 1},
      {row(1, "Fee: $5", true, 2, 1), row(1, "Fee $5", true, 2, 1), 1},
      {row(1, "Fee $5", true, 2, 1), row(1, "Fee-$5", true, 2, 1), 0},
      // A field of another type reads as its default.
      {row(1, "Fee $5", true, 2, 1), row(1, "Fee: $5", true, "9", 1.5), 0},
      {row("1", "Fee $5", true, 2, 1), row(0, "Fee: $5", true, 3, 1), 1},
  };
  // "Fee $5" and "Fee-$5" tie on everything including length, so the first row stays. In the last
  // case the source "1" reads as 0 and matches the other row, whose higher score then wins.
  for (const auto& c : cases) {
    const Json result = dedupe_evidence_candidates(Json::array({c.first, c.second}));
    ASSERT_EQ(result.size(), 1u) << c.first.dump();
    EXPECT_EQ(result[0], c.winner == 0 ? c.first : c.second) << c.first.dump();
  }
  // Input that isn't an array gives an empty array, not an error.
  EXPECT_EQ(dedupe_evidence_candidates(Json("x")), Json::array());
}

}  // namespace
}  // namespace kestrane
