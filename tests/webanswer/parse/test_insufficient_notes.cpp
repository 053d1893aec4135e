/*
 * Checks how a reviewer's note about a missing answer becomes text that may be released.
 * Sanitising strips channel markup, rewords talk of search results and cuts long text; a separate
 * test then decides whether the cleaned text counts as a clarification. The final call works on a
 * whole review and combines both steps, giving an empty string when the review is ready, has no
 * usable note or fails the clarification test. The main table runs all three calls on the same
 * note, so the steps are checked alone and chained.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/insufficient_notes.h"

namespace kestrane {
namespace {

TEST(InsufficientNotes, SanitisedAndReleasedOnlyAsClarification) {
  struct Case {
    const char* note;
    const char* sanitized;
    bool released;
  } cases[] = {
      {"The search results mention two companies named Orion.",
       "The request may refer to two companies named Orion.", true},
      {"As shown, the web search results include a 2019 and a 2021 edition.",
       "As shown, The request may refer to a 2019 and a 2021 edition.", true},
      {"The results indicate one filing only.", "The request may refer to one filing only.", true},
      {"the results refer to the old plant", "The request may refer to the old plant", true},
      // "show" must end at a word boundary; the last step still rewrites the phrase.
      {"The search results showed two dates.", "The available context showed two dates.", false},
      {"Based on the search results, the deadline is not stated.", "the deadline is not stated.",
       false},
      {"based on web search results the fee is unknown", "the fee is unknown", false},
      {"BASED ON THE SEARCH RESULTS, X", "BASED ON THE available context, X", false},
      {"I could not find this in the web search results.",
       "I could not find this in the available context.", false},
      {"THE SEARCH RESULTS SHOW NOTHING", "THE available context SHOW NOTHING", false},
      {"The Search Results show it", "The available context show it", false},
      {"The search  results show it", "The search  results show it", false},
      {"<|channel>thought\nThe search results show x<channel|> Nothing <|turn|>found. ",
       "Nothing found.", false},
      {"Please clarify which year you mean", "Please clarify which year you mean", true},
      {"Clarification needed: which year?", "Clarification needed: which year?", false},
      {"Several people share this name", "Several people share this name", true},
      {"Several sources disagree", "Several sources disagree", false},
      {"It might be referring to the 2024 edition", "It might be referring to the 2024 edition",
       false},
      {"It might refer to the 2024 edition", "It might refer to the 2024 edition", true},
      {"WHICH ONE do you want?", "WHICH ONE do you want?", true},
      {"Names of different people", "Names of different people", true},
      {"Unclarifying text: exact wording missing", "Unclarifying text: exact wording missing",
       true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitized_insufficient_review_note(c.note), c.sanitized) << c.note;
    // The clarification test gets the sanitised text, since that is what would be released. "The
    // results indicate one filing only." is therefore judged as "The request may refer to one
    // filing only."
    EXPECT_EQ(is_clarifying_insufficient_note(c.sanitized), c.released) << c.note;
    const Json review{{"answer_ready", false}, {"insufficient_answer_note", c.note}};
    // A note that fails the test gives an empty string, not its sanitised form: "Several sources
    // disagree" passes through sanitising unchanged, yet nothing is released.
    EXPECT_EQ(final_insufficient_review_note(review), c.released ? c.sanitized : "") << c.note;
  }
}

TEST(InsufficientNotes, LongNoteIsCutBeforeTheTest) {
  // The clarifying words lie beyond the first 700 characters.
  const std::string note =
      std::string(690, 'x') + "          several people share this name" + std::string(270, 'y');
  // The truncation count below depends on this size: 1000 characters less the 700 kept leaves 300.
  ASSERT_EQ(note.size(), 1000u);
  const std::string sanitized = sanitized_insufficient_review_note(note);
  // The 700 kept characters are 690 x's and 10 spaces. Those spaces are trimmed before the marker
  // is added, and the marker itself does not count towards the limit.
  EXPECT_EQ(sanitized, std::string(690, 'x') + " ... [truncated 300 chars]");
  EXPECT_FALSE(is_clarifying_insufficient_note(sanitized));
  // With no answer_ready key the review counts as not ready, so the empty result comes from the
  // cut and not from readiness.
  EXPECT_EQ(final_insufficient_review_note(Json{{"insufficient_answer_note", note}}), "");
  // Code points count, not bytes.
  const std::string wide = "It may refer to " + std::string(800, 'x') + "é";
  // The prefix has 16 characters, so 684 x's fill the 700. The whole note has 16 + 800 + 1 = 817
  // code points, which leaves 117; counting the two bytes of the accented letter would give 118.
  EXPECT_EQ(sanitized_insufficient_review_note(wide),
            "It may refer to " + std::string(684, 'x') + " ... [truncated 117 chars]");
}

TEST(InsufficientNotes, NothingToRelease) {
  // This wording passes the clarification test, so an empty result below must come from the
  // readiness flag or from the shape of the review.
  const char* clarifying = "Several people share this name";
  for (const Json& review : {
           Json(),
           Json::object(),
           Json{{"answer_ready", true}, {"insufficient_answer_note", clarifying}},
           Json{{"answer_ready", "yes"}, {"insufficient_answer_note", clarifying}},
           Json{{"answer_ready", false}},
           Json{{"answer_ready", false}, {"insufficient_answer_note", "  \n "}},
           Json{{"answer_ready", false}, {"insufficient_answer_note", false}},
           Json::array({clarifying}),
       }) {
    EXPECT_EQ(final_insufficient_review_note(review), "") << review.dump();
  }
  // Absent or null readiness is not readiness; the note is trimmed first.
  EXPECT_EQ(final_insufficient_review_note(Json{
                {"answer_ready", nullptr}, {"insufficient_answer_note", "  Several people  "}}),
            "Several people");
}

}  // namespace
}  // namespace kestrane
