#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/webanswer/answer_faithfulness.h"

namespace kestrane {
namespace {

// Long plain words: each is a content term of its own.
const std::vector<std::string> WORDS = {
    "alphabet",  "barometer", "cathedral", "dolphins", "elephant", "flamingo", "gazelle",
    "hospital",  "iceberg",   "jasmine",   "kangaroo", "lantern",  "mountain", "notebook",
    "orchestra", "penguin",   "quartet",   "raincoat", "sandwich", "tornado",
};

std::string first_words(size_t n) {
  return join(std::vector<std::string>(WORDS.begin(), WORDS.begin() + n), " ");
}

TEST(DirectAnswerFaithfulness, DateShortcut) {
  const std::string answer = "Registration closes March 5 following council deliberations.";
  const std::string quote = "Forms are accepted until March 5.";
  EXPECT_TRUE(direct_answer_is_source_faithful(answer, quote, "When is the permit deadline?"));
  // The value may come from the context as well.
  EXPECT_TRUE(direct_answer_is_source_faithful(answer, "", "When is the permit deadline?",
                                               "Forms are accepted until March 5."));
  // Not a date request, or the date is not in the support: the words decide.
  EXPECT_FALSE(direct_answer_is_source_faithful(answer, quote, "How do permits work?"));
  EXPECT_FALSE(direct_answer_is_source_faithful(answer, "Forms are accepted until April 2.",
                                                "When is the permit deadline?"));
}

TEST(DirectAnswerFaithfulness, ContentTermsAndTheRequest) {
  EXPECT_TRUE(direct_answer_is_source_faithful("It is 9.", "Something else entirely."));
  EXPECT_TRUE(direct_answer_is_source_faithful("", ""));
  // Words the user wrote count as support.
  EXPECT_TRUE(direct_answer_is_source_faithful("Westbrook paddleboard licences cost $20.",
                                               "Licences cost $20.",
                                               "What does a Westbrook paddleboard licence cost?"));
  EXPECT_FALSE(direct_answer_is_source_faithful("Westbrook paddleboard licences cost $20.",
                                                "Licences cost $20.", "How much is it?"));
}

TEST(DirectAnswerFaithfulness, ToleranceGrowsWithTheAnswer) {
  struct Case {
    size_t terms;
    size_t unsupported;
    bool faithful;
  } cases[] = {
      {1, 1, true},  {9, 1, true},   {9, 2, false}, {10, 2, true},  {10, 3, false}, {11, 2, true},
      {12, 3, true}, {12, 4, false}, {15, 4, true}, {15, 5, false}, {20, 5, true},  {20, 6, false},
  };
  for (const Case& c : cases) {
    const std::string answer = first_words(c.terms);
    const std::string quote = first_words(c.terms - c.unsupported);
    EXPECT_EQ(direct_answer_is_source_faithful(answer, quote), c.faithful)
        << c.terms << " terms, " << c.unsupported << " unsupported";
  }
}

TEST(DirectAnswerFaithfulness, InflectedWordVeto) {
  const std::string supported = first_words(20);
  // One unsupported -ed or -ing word of five or more letters rejects the answer.
  EXPECT_FALSE(direct_answer_is_source_faithful(supported + " finished", supported));
  EXPECT_FALSE(direct_answer_is_source_faithful(supported + " hosting", supported));
  // The same words in the support, or a four-letter -ed word, do not.
  EXPECT_TRUE(direct_answer_is_source_faithful(supported + " finished", supported + " finish"));
  EXPECT_TRUE(direct_answer_is_source_faithful(supported + " used", supported));
}

TEST(DirectAnswerFaithfulness, EventListingAllowance) {
  const std::string supported = first_words(9);
  const std::string listing = "Fixtures: Rovers vs. United on May 3.";
  const std::string plain = "Fixtures: Rovers and United on May 3.";
  // 12 terms, three unsupported ("schedul", "between", "host"), one an -ed word.
  const std::string answer = supported + " scheduled between hosting";
  EXPECT_TRUE(direct_answer_is_source_faithful(answer, supported, "", listing));
  EXPECT_FALSE(direct_answer_is_source_faithful(answer, supported, "", plain));
  // An -ed word the listing does not excuse still vetoes.
  EXPECT_FALSE(direct_answer_is_source_faithful(supported + " postponed", supported, "", listing));
  // A listing needs a value: "vs." alone is no listing.
  EXPECT_FALSE(direct_answer_is_source_faithful(answer, supported, "", "Rovers vs. United"));
}

Json review(const Json& quote, const Json& sources, const Json& answer = "") {
  return Json{
      {"direct_answer", answer}, {"supporting_sources", sources}, {"supporting_quote", quote}};
}

TEST(SupportingQuoteAnchor, WholeCitedQuote) {
  const std::string request = "What does the Westbrook paddleboard licence cost?";
  const std::string quote = "The Westbrook paddleboard licence costs $20.";
  EXPECT_TRUE(supporting_quote_can_anchor_review(review(quote, Json::array({2})), request));
  EXPECT_FALSE(supporting_quote_can_anchor_review(
      review("The Westbrook [...] licence costs $20.", Json::array({2})), request));
  EXPECT_FALSE(supporting_quote_can_anchor_review(review("  ", Json::array({2})), ""));
  EXPECT_FALSE(supporting_quote_can_anchor_review(review(quote, Json::array()), request));
  EXPECT_FALSE(supporting_quote_can_anchor_review(review(quote, "none"), request));
  EXPECT_TRUE(supporting_quote_can_anchor_review(review(quote, "[3]"), request));
  // Without a request any whole, cited quote anchors.
  EXPECT_TRUE(supporting_quote_can_anchor_review(review("Anything at all.", 1), "  "));
  EXPECT_TRUE(supporting_quote_can_anchor_review(review("Anything at all.", 1), "is it?"));
  // A quote of generic fact words only carries nothing.
  EXPECT_FALSE(supporting_quote_can_anchor_review(review("Current deadline: today", 1), request));
  EXPECT_FALSE(supporting_quote_can_anchor_review(Json("not a review"), request));
}

TEST(SupportingQuoteAnchor, RequiredTermsInQuoteAndContext) {
  const std::string request = "What does the Westbrook paddleboard licence cost?";
  const std::string quote = "Paddleboard fees are listed below.";
  const std::string context = "Issued by Westbrook Harbour";
  // One required term ("westbrook", the answer's only request term) must be in the quote.
  EXPECT_FALSE(
      supporting_quote_can_anchor_review(review(quote, 1, "Westbrook."), request, context));
  EXPECT_TRUE(supporting_quote_can_anchor_review(review(context, 1, "Westbrook."), request));
  // Two required terms may be split between the quote and the context.
  const Json two = review(quote, 1, "Westbrook charges for the paddleboard.");
  EXPECT_TRUE(supporting_quote_can_anchor_review(two, request, context));
  EXPECT_FALSE(supporting_quote_can_anchor_review(two, request));
  EXPECT_FALSE(supporting_quote_can_anchor_review(
      review("Fees are listed below.", 1, "Westbrook charges for the paddleboard."), request,
      context + " paddleboard"));
}

}  // namespace
}  // namespace kestrane
