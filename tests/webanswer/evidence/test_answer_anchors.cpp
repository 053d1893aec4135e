/*
 * Covers the steps from a chosen piece of evidence to a cited answer: shaping the text into a
 * sentence, attaching a source number, scoring candidates by their terms, and cutting out the
 * source blocks that an answer cites. These are separate functions without shared state, so a test
 * passes literal input and compares the whole result. Source numbers are the link between them:
 * they are written into the answer as "[n]" and looked up again as block heads or trace entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/cited_context.h"

namespace kestrane {
namespace {

TEST(AnswerAnchors, DirectAnswerForms) {
  struct Case {
    std::string text;
    std::string answer;
  } cases[] = {
      {"", ""},
      {"Paris", "Paris."},
      {"Is it open?", "Is it open?"},
      {"  The  museum\nopens at 9  ", "The museum opens at 9."},
      {"Opening hours | 9:00-17:00 | .", "Opening hours: 9:00-17:00."},
      {"Total | .", "Total | ."},
      {"A. | B.", "A: B."},
      {"Status | Open?", "Status: Open?."},
      {"Final score | 3-1 | Team B", "Final score: 3-1: Team B."},
  };
  // White space is collapsed and a full stop is added unless the text already ends as a sentence.
  // Table cells are joined with colons, and a cell loses its own full stop on the way, so "A. |
  // B." gives "A: B.".
  for (const auto& c : cases) EXPECT_EQ(target_anchor_direct_answer(c.text), c.answer) << c.text;
  const std::string long_answer = target_anchor_direct_answer(std::string(900, 'a'));
  // The full stop is added before the cut: 900 letters become 901 characters, 800 stay and 101 are
  // reported.
  EXPECT_EQ(long_answer, std::string(800, 'a') + " ... [truncated 101 chars]");
}

TEST(AnswerAnchors, Citations) {
  using Sources = std::vector<long long>;
  // Only the first source is ever cited, so {2, 5} gives "[2]". Without replace, a single closing
  // number is left alone, but a list such as "[1, 3]" is not taken for one and gets another behind
  // it. With replace, both forms are removed first.
  struct Case {
    const char* answer;
    Sources sources;
    bool replace;
    const char* cited;
  } cases[] = {
      {"Paris is the capital.", {2, 5}, false, "Paris is the capital [2]."},
      {"Paris is the capital.", {}, false, "Paris is the capital."},
      {"It opens at 9", {4}, false, "It opens at 9 [4]."},
      {"Is it open today?", {1}, false, "Is it open today [1]?"},
      {"Closed [3].", {2}, false, "Closed [3]."},
      {"Closed [3]", {2}, false, "Closed [3]"},
      {"Closed on Mondays [1, 3].", {2}, false, "Closed on Mondays [1, 3] [2]."},
      {"Closed on Mondays [1, 3].", {2}, true, "Closed on Mondays [2]."},
      {"Closed on Mondays [3]!", {5}, true, "Closed on Mondays [5]!"},
      {"[2].", {5}, true, " [5]."},
      {"[2]", {5}, true, " [5]."},
      {"Paris [2] is the capital.", {2}, false, "Paris [2] is the capital [2]."},
      {"  spaced \n out ", {1}, false, "spaced out [1]."},
      {"", {1}, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cited_answer_anchor(c.answer, c.sources, c.replace), c.cited) << c.answer;
  }
}

TEST(AnchorTerms, ActionDecisiveAndScore) {
  // Terms in the second set are taken out of the first, which leaves "fee" here. If that would
  // leave nothing, as in the next check, the full set is kept.
  EXPECT_EQ(target_anchor_decisive_terms({"fee", "parking", "deadline"}, {"parking"}),
            TermSet{"fee"});
  EXPECT_EQ(target_anchor_decisive_terms({"fee", "parking"}, {"fee", "parking"}),
            (TermSet{"fee", "parking"}));
  // A third set that names "renew" does not push out "deadline"; both remain.
  EXPECT_EQ(target_anchor_decisive_terms({"deadline", "renew"}, {}, TermSet{"renew"}),
            (TermSet{"deadline", "renew"}));
  // An absent third set and an empty one must mean the same.
  EXPECT_EQ(target_anchor_decisive_terms({"fee"}, {}, std::nullopt),
            target_anchor_decisive_terms({"fee"}, {}, TermSet{}));

  const char* date_request = "When is the parking permit renewal deadline?";
  const Json row = {{"text", "Renew by March 5, 2024, April 1 or pay $20"},
                    {"score", 10},
                    {"temporal_qualifier_penalty", 16},
                    {"stale_deadline_penalty", 0}};
  // Three values cost 64 for a date request and nothing otherwise.
  EXPECT_EQ(target_anchor_candidate_score(date_request, row, {}, {}, {}), 10 - 64 - 16);
  // The same row without a date request: the three values cost nothing, but the stored qualifier
  // penalty of 16 still applies, giving -6 where the date request gave -70.
  EXPECT_EQ(target_anchor_candidate_score("How much is parking?", row, {}, {}, {}), 10 - 16);
  // Without a text there is nothing for the terms to match, so the stored score comes back
  // unchanged.
  EXPECT_EQ(target_anchor_candidate_score("x", Json{{"score", 3}}, {"a"}, {"a"}, {"a"}), 3);
  const Json permit = {{"text", "Permit office"}, {"score", 0}};
  EXPECT_EQ(target_anchor_candidate_score("x", permit, {"permit"}, {"permit"}, {"permit"}), 56);
}

TEST(CitedContext, ItemHeadsAndCutDownBlocks) {
  // A head is a number in brackets at the very start of a line with a blank after it. The last
  // three lines each break one part of that and so remain ordinary text of block 3.
  const std::string context =
      "Grounding items for query: q\n"
      "[1] One\nURL: u1\n\n"
      "[2] Two\nURL: u2\n\n"
      "[3] Three\nURL: u3\n"
      "[x] not a head\n"
      " [4] indented\n"
      "[5]letter\n";
  EXPECT_EQ(source_numbers_in_context(context), (std::vector<long long>{1, 2, 3}));
  // Numbers are listed in order of first appearance; the second "[2]" adds nothing and "007" reads
  // as 7.
  EXPECT_EQ(source_numbers_in_context("[2] a\n[5] b\n[2] c\n[007] d"),
            (std::vector<long long>{2, 5, 7}));
  // Blocks come out in the order of the context, not in that of the request {3, 1}, and the
  // closing line feed is dropped.
  EXPECT_EQ(cited_source_context(context, {3, 1}),
            "[1] One\nURL: u1\n\n[3] Three\nURL: u3\n[x] not a head\n [4] indented\n[5]letter");
  EXPECT_EQ(cited_source_context(context, {9}), "");
  EXPECT_EQ(cited_source_context("No grounding items found for query: q", {1}), "");
  // A head number beyond 64 bits ends the wanted block but is never listed.
  EXPECT_EQ(source_numbers_in_context("[1] a\n[99999999999999999999] b\nc"),
            std::vector<long long>{1});
  EXPECT_EQ(cited_source_context("[1] a\n[99999999999999999999] b\nc", {1}), "[1] a");
  // The input is 4004 characters with its head. The limit of 3000 includes the head's 4, which
  // leaves 2996 of the x's and 1004 reported as cut.
  EXPECT_EQ(cited_source_context(std::string(4000, 'x').insert(0, "[1] "), {1}),
            "[1] " + std::string(2996, 'x') + " ... [truncated 1004 chars]");

  const Json trace = {
      {"searches", Json::array({Json{{"results", Json::array({Json{{"source_number", 4},
                                                                   {"title", " T "},
                                                                   {"url", "u"},
                                                                   {"snippet", "  "},
                                                                   {"page_excerpt", " body "}},
                                                              Json{{"source_number", 5}}})}}})}};
  // The title keeps its blanks while the page text is trimmed, and a snippet of blanks only gets
  // no line.
  EXPECT_EQ(cited_trace_source_context(trace, 4), "[4]  T \nURL: u\nPage excerpt: body");
  // A source without title or address still gets both places, left empty, which sets it apart from
  // an unknown number.
  EXPECT_EQ(cited_trace_source_context(trace, 5), "[5] \nURL: ");
  EXPECT_EQ(cited_trace_source_context(trace, 6), "");
  EXPECT_EQ(cited_trace_source_context(Json(), 4), "");
}

}  // namespace
}  // namespace kestrane
