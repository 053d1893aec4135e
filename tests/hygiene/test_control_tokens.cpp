/*
 * Pins which parts of a model's raw answer a reader may see once control tokens, hidden blocks and
 * leaked channel labels are dealt with. The first tests call the strip and split functions
 * directly on small inputs. A small driver then feeds the splitter piece by piece, carrying its
 * held text into the next call, and the result is compared with the check that sees the answer
 * whole. The last tests cover that whole check, its looser form for continuations, and the plain
 * leak test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {
namespace {

// Surrounding spaces are never trimmed here, so a token between two spaces leaves both: "a <| b |>
// c" gives "a  c". A token may span a line break, but a ">" inside stops the match, which keeps "1
// <| 2 > 3 |> 4" whole.
TEST(StripControlTokens, RemovesThinkingBlocksAndControlTokens) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"A<|image|>B", "AB"},
      {"  A<|image|>B  ", "  AB  "},
      {"Hi<|channel>thought\nplan\n<channel|>Hello", "HiHello"},
      {"a<|channel>thought\nx<channel|>b<|channel>thought\ny<channel|>c", "abc"},
      // The block ends at the first closing marker after its opening.
      {"<|channel>thought\nx<channel|>y<channel|>", "y<channel|>"},
      // No closing marker, or no line break right after "thought": kept in full.
      {"x <|channel>thought\nunclosed", "x <|channel>thought\nunclosed"},
      {"<|channel>thought plan<channel|>ok", "<|channel>thought plan<channel|>ok"},
      {"<|channel>final text<channel|>", "<|channel>final text<channel|>"},
      {"a <| b |> c", "a  c"},
      {"a<|b\nc|>d", "ad"},
      {"1 <| 2 > 3 |> 4", "1 <| 2 > 3 |> 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_control_tokens(c.in), c.out) << c.in;
}

// Unlike plain stripping, this also trims the ends, including the ideographic and no-break spaces.
// An answer made only of a hidden block comes out empty.
TEST(StripControlTokens, CleanForHistoryTrimsUnicodeWhiteSpace) {
  EXPECT_EQ(clean_for_history("\u3000 A<|image|>B \n\u00a0"), "AB");
  EXPECT_EQ(clean_for_history("<|channel>thought\nsecret<channel|>"), "");
}

// The offset is that of the line's start, not of its first letter: in the ANALYSIS case it is 6
// although two spaces follow. Case and outer white space don't matter. An empty last line holds
// nothing, and "the" is let go because no label begins that way, while "Th" still could become
// "thought".
TEST(TrailingHiddenChannelPrefix, HoldsOnlyALastLineThatMayBecomeALabel) {
  struct Case {
    std::string in;
    std::optional<size_t> start;
  };
  const std::vector<Case> cases = {
      {"Sure.\nTh", 6},
      {"Sure.\n  ANALYSIS \r", 6},
      {"thought", 0},
      {"A", 0},
      {"Sure.\nt", 6},
      {"Sure.\n", std::nullopt},
      {"Sure.\nthe", std::nullopt},
      {"Sure.\nthoughts", std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
      {"Sure. th", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trailing_hidden_channel_prefix_start(c.in), c.start) << c.in;
  }
}

TEST(SplitVisibleStreamText, HoldsAPossibleLabelAndReportsACompleteOne) {
  // The line breaks before a possible label are held with it. If it proves to be a label, the text
  // already shown then ends cleanly at "Sure.".
  StreamSplit s = split_visible_stream_text("Sure.\n\nthou");
  EXPECT_EQ(s.visible, "Sure.");
  EXPECT_EQ(s.held, "\n\nthou");
  EXPECT_EQ(s.note, std::nullopt);

  // The line break after the word completes the label, so it is dropped rather than held and the
  // note reports the cut.
  s = split_visible_stream_text("Sure.\n\nthought\n");
  EXPECT_EQ(s.visible, "Sure.");
  EXPECT_EQ(s.held, "");
  EXPECT_EQ(s.note, "stripped trailing visible reasoning channel");

  // Without a line break the word may still grow into "thoughts", so it is held and no note is
  // given.
  s = split_visible_stream_text("Sure.\nthought");
  EXPECT_EQ(s.visible, "Sure.");
  EXPECT_EQ(s.held, "\nthought");
  EXPECT_EQ(s.note, std::nullopt);

  // A carriage return stops the move back over line breaks.
  s = split_visible_stream_text("Sure.\r\nan");
  EXPECT_EQ(s.visible, "Sure.\r");
  EXPECT_EQ(s.held, "\nan");

  s = split_visible_stream_text("Plain text<|image|> here");
  EXPECT_EQ(s.visible, "Plain text here");
  EXPECT_EQ(s.held, "");
}

// Drives the splitter the way the streamed run does: pending text grows by one piece,
// the visible part is shown, the held part stays pending, a note stops the run, and the
// rest goes through the whole-answer check at the end.
std::string stream_in_pieces(const std::vector<std::string>& pieces) {
  std::string shown, pending;
  for (const std::string& piece : pieces) {
    pending += piece;
    StreamSplit s = split_visible_stream_text(pending);
    shown += s.visible;
    // Only the held part is carried on. What was shown is never looked at again, so the splitter
    // must hold back everything it might later need to remove.
    pending = s.held;
    if (s.note) return shown;
  }
  // At the end nothing more can arrive, so a held "tho" is plain text and is shown, while a held
  // label line is blocked and adds nothing.
  VisibleAnswer rest = visible_answer_text_without_control_leak(pending);
  if (!rest.blocked) shown += rest.visible;
  return shown;
}

// Splits by code point and not by byte, so no piece ends inside a UTF-8 sequence.
std::vector<std::string> code_points(const std::string& text) {
  std::vector<std::string> pieces;
  for (char32_t cp : to_u32(text)) pieces.push_back(to_utf8(std::u32string(1, cp)));
  return pieces;
}

// Trailing white space is ignored on both sides, since the two paths may cut it differently. None
// of the texts opens with a complete label line.
TEST(SplitVisibleStreamText, OneCodePointAtATimeShowsWhatTheWholeCheckShows) {
  const std::vector<std::string> texts = {
      "Hello world.\nThe answer is 4.",
      "The answer is 4.\nthought\nmore reasoning",
      "Sure.\n\nThat thought was good.\nAnalysis: fine",
      "Unicode ✓ café\nthought",
      "Line one\n\n\nTh\nThe end",
      "Final answer: 42\nfinal\nok",
      "x\n  ANALYSIS  \nsecret",
      "tho",
  };
  for (const std::string& text : texts) {
    VisibleAnswer whole = visible_answer_text_without_control_leak(text);
    EXPECT_EQ(rstrip(stream_in_pieces(code_points(text))), rstrip(whole.visible)) << text;
  }
}

// Each marker arrives in one piece here. "th" is held as a possible label until "ere" turns it
// into "there".
TEST(SplitVisibleStreamText, ControlTokensArrivingAsWholePiecesNeverShow) {
  EXPECT_EQ(stream_in_pieces({"Hel", "<|image|>", "lo", "\n", "th", "ere"}), "Hello\nthere");
}

// A label counts only when it fills its line, so "Analysis: good" stays. Reasoning is dropped up
// to a "final" line if text follows it: "\n\nthought\nX\nfinal\nY" shows "Y". A label after real
// text cuts the rest off instead.
TEST(VisibleAnswerText, WholeAnswerRules) {
  struct Case {
    std::string in, visible;
    std::optional<std::string> note;
    // True in the rows where a label leaves nothing to show. Empty input also shows nothing but is
    // not blocked, so callers can't judge by an empty text alone.
    bool blocked;
  };
  const std::string before_final = "stripped visible reasoning channel before final answer text";
  const std::string trailing = "stripped trailing visible reasoning channel";
  const std::string final_label = "stripped visible final channel label";
  const std::string marker = "visible reasoning channel marker";
  const std::vector<Case> cases = {
      {"thought\nLet me see.\nFinal\nThe answer is 4.", "The answer is 4.", before_final, false},
      {"\n\nthought\nX\nfinal\nY", "Y", before_final, false},
      {"analysis\nplan\nfinal\n  Y  ", "  Y  ", before_final, false},
      {"analysis\nonly reasoning", "", marker, true},
      {"thought\nx\nfinal\n \n", "", marker, true},
      {" \n analysis", "", marker, true},
      {"The answer is 4.\nthought\nmore", "The answer is 4.", trailing, false},
      {"Intro\n\tAnalysis \nmore", "Intro", trailing, false},
      {"\u00a0\nthought\nmore", "", marker, true},
      {"final\nThe answer", "The answer", final_label, false},
      {"final", "final", std::nullopt, false},
      {"final\n  ", "final\n  ", std::nullopt, false},
      {"Thoughtful reply", "Thoughtful reply", std::nullopt, false},
      {"Analysis: good", "Analysis: good", std::nullopt, false},
      {"Final answer: 42", "Final answer: 42", std::nullopt, false},
      {"A<|image|>B  ", "AB  ", std::nullopt, false},
      {"", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    VisibleAnswer v = visible_answer_text_without_control_leak(c.in);
    EXPECT_EQ(v.visible, c.visible) << c.in;
    EXPECT_EQ(v.note, c.note) << c.in;
    EXPECT_EQ(v.blocked, c.blocked) << c.in;
  }
}

// A continuation may hold a label word on a later line as ordinary text, so only a label at its
// start matters. The space in " next" is kept because the text is joined to an earlier answer.
TEST(VisibleAnswerText, ContinuationAcceptsLaterLabelLines) {
  VisibleAnswer v = continuation_visible_answer_text("More text\nthought\nrest");
  EXPECT_EQ(v.visible, "More text\nthought\nrest");
  EXPECT_EQ(v.note, std::nullopt);
  EXPECT_FALSE(v.blocked);

  v = continuation_visible_answer_text("analysis\n");
  EXPECT_EQ(v.visible, "");
  EXPECT_EQ(v.note, "visible reasoning channel leaked into continuation output");
  EXPECT_TRUE(v.blocked);

  v = continuation_visible_answer_text("thought\nx\nfinal\ny");
  EXPECT_EQ(v.visible, "y");
  EXPECT_EQ(v.note, "stripped visible reasoning channel before final answer text");

  v = continuation_visible_answer_text("FINAL\n next");
  EXPECT_EQ(v.visible, " next");
  EXPECT_EQ(v.note, "stripped visible final channel label");
}

// Reports a label line anywhere, even after visible text that the whole-answer check would have
// kept.
TEST(ControlLeakReason, AnyHiddenLabelLine) {
  EXPECT_EQ(assistant_response_control_leak_reason("ok\nAnalysis\n"),
            "visible reasoning channel marker");
  EXPECT_EQ(assistant_response_control_leak_reason("x<|a|>\nthought"),
            "visible reasoning channel marker");
  EXPECT_EQ(assistant_response_control_leak_reason("ok\nthoughts\n"), std::nullopt);
  EXPECT_EQ(assistant_response_control_leak_reason(""), std::nullopt);
}

}  // namespace
}  // namespace kestrane
