/*
 * Pins the candidate answer sentences cut from a text block of numbered sources, and their order.
 * Sentences from snippets and page excerpts, source titles, and title-plus-sentence combinations
 * compete in one list, ranked by the request's terms, by stated values and by whether a sentence
 * looks complete. Most expectations compare the whole list, so a change in splitting or in ranking
 * shows up here. The last test checks the term helpers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/webanswer/source_sentences.h"

namespace kestrane {
namespace {

using Answers = std::vector<std::string>;

const std::string MUSEUM =
    "[1] City Museum opening hours\n"
    "URL: https://museum.example/hours\n"
    "Snippet: The museum opens at 9:00. It closes at 17:00 on weekdays.\n";

TEST(SourceSentences, MuseumExampleOrder) {
  // With an empty request no term can favour a candidate: the sentences come first in text order,
  // then the title, then the combinations. The title gains a full stop, and the URL line gives no
  // candidate.
  EXPECT_EQ(
      source_context_answer_sentences(MUSEUM, ""),
      (Answers{"The museum opens at 9:00.", "It closes at 17:00 on weekdays.",
               "City Museum opening hours.", "City Museum opening hours. The museum opens at 9:00.",
               "City Museum opening hours. It closes at 17:00 on weekdays."}));
  EXPECT_TRUE(source_context_answer_sentences("", "museum hours").empty());
}

TEST(SourceSentences, CombinationWinsOnlyWhenTheTitleAddsTerms) {
  const std::string context =
      "[1] Harlow Museum\n"
      "Snippet: The museum opens at 9:00. Harlow gallery closes at noon.\n";
  // The first sentence names the museum but not Harlow. Joined to its title it covers both, so the
  // combination outranks the sentence alone.
  EXPECT_EQ(source_context_answer_sentences(context, "Harlow museum opening"),
            (Answers{"Harlow Museum. The museum opens at 9:00.", "The museum opens at 9:00.",
                     "Harlow Museum.", "Harlow Museum. Harlow gallery closes at noon."}));
}

TEST(SourceSentences, GroundingLines) {
  // An excerpt runs over several lines, and the upper-case URL line is skipped without ending it.
  // The lower-case "url:" line and the bare "Snippet:" count as excerpt text. "SNIPPET: Fourth."
  // ends the excerpt, so the fifth line is dropped.
  const std::string context =
      "[1] Title one\n"
      "Page excerpt: First line.\n"
      "second line\n"
      "URL: https://a.example\n"
      "third line\n"
      "url: https://b.example/x\n"
      "Snippet:\n"
      "SNIPPET: Fourth.\n"
      "fifth line ignored\n"
      "[3]Not a title\n"
      "\n"
      "page excerpt: Sixth.\n"
      "\n"
      "Matched target terms: none\n"
      "seventh ignored\n";
  EXPECT_EQ(
      source_context_answer_sentences(context, ""),
      (Answers{"First line.", "second line.", "third line.", "url: https://b.example/x.", "Fourth.",
               "Sixth.", "Title one.", "Title one. First line.", "Title one. second line.",
               "Title one. third line.", "Title one. url: https://b.example/x.",
               "Title one. Fourth.", "Title one. Sixth.", "Snippet:.", "Title one. Snippet:."}));
}

TEST(SourceSentences, UnfinishedAndElidedSentencesRankLast) {
  // "vs." and "..." end a sentence here, while the single character "…" does not. Elided
  // candidates rank below complete ones, and those ending in "vs." or a colon come after them.
  const std::string context =
      "[1] Fixtures\n"
      "Snippet: Team A vs. Team B on May 3. Prices rose ... again. Fares rose … again. "
      "Results:\n";
  // The listing turns value preference on: the dated sentence leads.
  EXPECT_EQ(source_context_answer_sentences(context, ""),
            (Answers{"Team B on May 3.", "Fixtures. Team B on May 3.", "again.", "Fixtures.",
                     "Fixtures. again.", "Prices rose ...", "Fares rose … again.",
                     "Fixtures. Prices rose ...", "Fixtures. Fares rose … again.", "Team A vs.",
                     "Results:.", "Fixtures. Team A vs.", "Fixtures. Results:."}));
}

TEST(SourceSentences, ValuePreference) {
  // The first sentence shares Harlow, permit, council and debate with both requests, the second
  // fewer words but a date. Asking "when" lets the date win; without it the larger overlap does.
  const std::string context =
      "[1] Permits\n"
      "Snippet: The Harlow permit council ended the debate. The Harlow permit closes March 3.\n";
  EXPECT_EQ(source_context_answer_sentences(context,
                                            "When does the Harlow permit council debate "
                                            "close?")
                .front(),
            "The Harlow permit closes March 3.");
  EXPECT_EQ(source_context_answer_sentences(context, "Harlow permit council debate").front(),
            "The Harlow permit council ended the debate.");
}

TEST(SourceSentences, CombinationsStopAfterEightySentences) {
  std::string snippet;
  for (int i = 1; i <= 81; ++i) snippet += "Item " + std::to_string(i) + ". ";
  const Answers answers = source_context_answer_sentences("[1] List\nSnippet: " + snippet, "");
  // Searches the whole list, because the test is about presence and not about rank.
  const auto has = [&](const std::string& text) {
    return std::find(answers.begin(), answers.end(), text) != answers.end();
  };
  EXPECT_TRUE(has("Item 81."));
  EXPECT_TRUE(has("List. Item 80."));
  EXPECT_FALSE(has("List. Item 81."));
}

TEST(SourceSentences, UnicodeLineBreaksAndRepeats) {
  // U+2028 and \x1c must break lines, or the later "Snippet:" labels would stay in the text. The
  // \x1c escape ends at "S", which is no hex digit; a letter from a to f there would be read as
  // part of it.
  const Answers split = source_context_answer_sentences(
      "[1] T\nSnippet: Alpha beta.\u2028Snippet: Gamma delta.\x1cSnippet: Epsilon.", "");
  EXPECT_EQ(split.front(), "Alpha beta.");
  EXPECT_EQ(split[1], "Gamma delta.");
  EXPECT_EQ(split[2], "Epsilon.");
  // A sentence two sources share is listed once, and combined once.
  const Answers shared = source_context_answer_sentences(
      "[1] First\nSnippet: Same words here.\n\n[2] Second\nSnippet: Same words here.\n", "");
  // The one combination takes the title of the first source, so there is no "Second. Same words
  // here."
  EXPECT_EQ(shared, (Answers{"Same words here.", "First.", "Second.", "First. Same words here."}));
}

TEST(SourceSentences, TargetTerms) {
  // Acronyms and name-shaped tokens count even when they are not meaningful tokens.
  const TermSet terms = source_sentence_target_terms("is the FAA at Kestral open");
  EXPECT_TRUE(terms.contains("faa"));
  EXPECT_TRUE(terms.contains("kestral"));
  // Only salient request tokens the context writes as a name are confirmed.
  EXPECT_EQ(context_confirmed_source_target_terms("current harbour status for the pier",
                                                  "Harbour Office and Pier Seven. Open"),
            (TermSet{"harbour"}));
  // A final "s" is removed even after an apostrophe, so "company's" becomes "company'". The short
  // words "US", "is" and "at" leave no term.
  EXPECT_EQ(normalized_word_terms("Company's US office is at"), (TermSet{"company'", "office"}));
}

}  // namespace
}  // namespace kestrane
