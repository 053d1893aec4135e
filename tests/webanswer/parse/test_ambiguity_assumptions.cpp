/*
 * Checks two results drawn from a review whose direct answer merely says that a name is ambiguous:
 * a note about the ambiguity, and a rebuilt review that assumes one source is meant. Tests make an
 * input review with accepted, run it through assumed together with a request and the context, and
 * compare the serialized outcome with expected. Because whole dumps are compared, a missing, extra
 * or changed key fails a test just as a wrong sentence does. The last tests cover the choice that
 * needs no review, which takes its source from the text alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/ambiguity_assumptions.h"

namespace kestrane {
namespace {

const char* USER = "Tell me about Mercury";
// Stored under ambiguity_note in the rebuilt review, so it has to match the produced text to the
// letter.
const char* NOTE =
    "There may be other people, events, subjects, or matches with the same name or label; ask "
    "the user to say so if they meant a different one.";
// Returned by accepted_review_ambiguity_note for the input review; it is not the text that the
// rebuilt review carries.
const char* AMBIGUITY =
    "The available evidence points to multiple distinct subjects with that name or label; ask "
    "which one the user means.";

// Blocks in the order 5, 1, 3; source 5 has no sentence naming Mercury.
const std::string CONTEXT =
    "[5] Weather today\n"
    "URL: https://weather.example/\n"
    "Snippet: Rain is expected all day.\n"
    "\n"
    "[1] Mercury (element)\n"
    "URL: https://chem.example/mercury\n"
    "Snippet: Mercury is a chemical element with the symbol Hg.\n"
    "\n"
    "[3] Mercury (planet)\n"
    "URL: https://space.example/mercury\n"
    "Snippet: Mercury is the smallest planet in the Solar System.\n";

// Must stay equal to the snippet text in CONTEXT without its "Snippet: " label, since that
// sentence becomes the quote.
const char* PLANET = "Mercury is the smallest planet in the Solar System.";
const char* ELEMENT = "Mercury is a chemical element with the symbol Hg.";

// The direct answer is a Json value so that a case can pass null as well as text. The quote
// "Mercury" is a placeholder that the rebuilt review replaces with a full sentence.
Json accepted(const Json& sources, const Json& direct_answer =
                                       "Mercury may refer to a planet, "
                                       "an element or a Roman god.") {
  return Json{{"answer_ready", true},          {"direct_answer", direct_answer},
              {"supporting_sources", sources}, {"supporting_quote", "Mercury"},
              {"target_match", true},          {"source_requirement", ""},
              {"source_authority", nullptr},   {"parse_status", "json"}};
}

// The default requirement and authority are what the empty string and the null set by accepted
// turn into. The sentence occurs twice, behind the prefix in the answer and alone as the quote,
// and parse_status is not carried over.
std::string expected(long long source, const std::string& sentence,
                     const std::string& requirement = "any_reliable_source",
                     const std::string& authority = "unknown") {
  Json review = Json::object();
  review["answer_ready"] = true;
  review["direct_answer"] = "I'm assuming you mean the top-ranked match: " + sentence;
  review["supporting_sources"] = Json::array({source});
  review["supporting_quote"] = sentence;
  review["target_match"] = true;
  review["source_requirement"] = requirement;
  review["source_authority"] = authority;
  review["missing"] = "";
  review["followup_query"] = "";
  review["ambiguity_note"] = NOTE;
  return review.dump();
}

// A missing result and a JSON null both come out as "null", so the tests cannot tell these two
// apart.
std::string dump(const std::optional<Json>& review) { return review ? review->dump() : "null"; }

std::string assumed(const Json& review, std::string_view user_text = USER,
                    std::string_view context = CONTEXT) {
  return dump(accepted_review_ambiguity_assumption_review(user_text, context, review));
}

TEST(AmbiguityAssumptions, AcceptedReviewAssumesItsOwnTopSource) {
  // The order of the review's list decides, not the order of the text: {3, 1} picks the planet
  // although block 1 stands before block 3.
  EXPECT_EQ(assumed(accepted({3, 1})), expected(3, PLANET));
  EXPECT_EQ(assumed(accepted({1, 3})), expected(1, ELEMENT));
  // A source without an answer sentence, or one the text lacks, is skipped.
  EXPECT_EQ(assumed(accepted({5, 9, 1})), expected(1, ELEMENT));
  // Only the review's own sources are searched.
  EXPECT_EQ(assumed(accepted({5})), "null");
  EXPECT_EQ(assumed(accepted(Json::array())), "null");
  // Without a context there is no block for source 3, so no sentence can be quoted.
  EXPECT_EQ(assumed(accepted({3}), USER, ""), "null");
  // The note needs no usable source: the same {5} that gave no assumption above still gets it.
  EXPECT_EQ(accepted_review_ambiguity_note(accepted({5})), AMBIGUITY);

  // A requirement and an authority that are already filled in pass through instead of being
  // replaced by the defaults.
  Json official = accepted({3, 1});
  official["source_requirement"] = "official_or_primary";
  official["source_authority"] = "primary";
  EXPECT_EQ(assumed(official), expected(3, PLANET, "official_or_primary", "primary"));
}

TEST(AmbiguityAssumptions, OnlyAClarifyingAnswerOfAReadyReview) {
  // One flag drives both expectations, because the same test of the answer gates the note and the
  // assumption. The clarifying rows list source 3, hence the fixed PLANET result.
  struct Case {
    Json review;
    bool clarifying;
  } cases[] = {
      {accepted({3}), true},
      {accepted({3}, "Based on the search results, several people are named Mercury"), true},
      {accepted({3}, "The search results show the company's address."), true},
      {accepted({3}, "Mercury orbits the Sun every 88 days."), false},
      {accepted({3}, "March 5, 2024."), false},
      {accepted({3}, "  "), false},
      {accepted({3}, nullptr), false},
      {Json{{"answer_ready", false},
            {"direct_answer", "Mercury may refer to a planet."},
            {"supporting_sources", {3}}},
       false},
      {Json{{"answer_ready", nullptr},
            {"direct_answer", "Mercury may refer to a planet."},
            {"supporting_sources", {3}}},
       false},
      {Json(), false},
      {Json::object(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepted_review_ambiguity_note(c.review), c.clarifying ? AMBIGUITY : "") << c.review;
    EXPECT_EQ(assumed(c.review), c.clarifying ? expected(3, PLANET) : "null") << c.review;
  }
}

TEST(AmbiguityAssumptions, DateRequestGetsTheNoteButNoAssumption) {
  // The note function never receives the request, so a question about a date can only hold back
  // the assumption.
  for (const char* user_text :
       {"When was Mercury discovered?", "What is the Mercury deadline?", "Mercury due date"}) {
    EXPECT_EQ(assumed(accepted({3, 1}), user_text), "null") << user_text;
    EXPECT_EQ(accepted_review_ambiguity_note(accepted({3, 1})), AMBIGUITY);
  }
}

TEST(AmbiguityAssumptions, BroadLookup) {
  // Most of the false rows ask about time, through words such as "currently", "today", "when" or
  // "deadline"; a top source could then give a wrong date or an outdated state. The last two rows
  // fail without any such word.
  struct Case {
    const char* user_text;
    bool broad;
  } cases[] = {
      {"Tell me about Mercury", true},
      {"Who is Jordan Lee?", true},
      {"Who leads Mercury currently?", false},
      {"Mercury right now", false},
      {"Mercury price today", false},
      {"When did Mercury form?", false},
      {"Mercury filing deadline", false},
      {"Mercury due date", false},
      {"is it so?", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(can_assume_top_source_for_broad_lookup(c.user_text), c.broad) << c.user_text;
  }
}

TEST(AmbiguityAssumptions, TopSourceFollowsTheTextOrder) {
  // Source 1's block comes before source 3's; source 5, first of all, has no sentence.
  EXPECT_EQ(dump(top_source_assumption_review(USER, CONTEXT)), expected(1, ELEMENT));
  // Naming Mercury is not enough: the sentence has to sit in a numbered source block.
  EXPECT_EQ(dump(top_source_assumption_review(USER, "Mercury is a planet.\nNo blocks here.")),
            "null");
  EXPECT_EQ(dump(top_source_assumption_review(USER, "")), "null");
  // The date restriction holds on this path too, with the very context that gave source 1 above.
  EXPECT_EQ(dump(top_source_assumption_review("When was Mercury named?", CONTEXT)), "null");
}

}  // namespace
}  // namespace kestrane
