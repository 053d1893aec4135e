#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/quote_anchors.h"

namespace kestrane {
namespace {

const char* USER = "How much did Harlow transit fares rise?";

// Source 4 comes after source 2 in the text; each block holds sentences on Harlow fares.
const std::string CONTEXT =
    "[2] Harlow transit report\n"
    "URL: https://harlow.example/report\n"
    "Snippet: Harlow transit fares rose 15% in 2023. Harlow transit fares rose 9% in 2024.\n"
    "\n"
    "[4] Harlow transit news\n"
    "URL: https://news.example/harlow\n"
    "Snippet: Harlow transit fares rose 12% in 2024.\n"
    "\n"
    "[5] Harlow budget\n"
    "Snippet: Harlow transit fares rose $3 in 2021.\n";

Json review_of(const Json& sources, const Json& quote) {
  return Json{{"answer_ready", true},
              {"direct_answer", "Fares rose."},
              {"supporting_sources", sources},
              {"supporting_quote", quote},
              {"source_requirement", "official_or_primary"},
              {"source_authority", "official"},
              {"parse_status", "json"}};
}

std::string anchor_dump(const Json& review) {
  const std::optional<Json> anchored = cited_context_quote_anchor_review(USER, CONTEXT, review);
  return anchored ? anchored->dump() : "null";
}

std::string expected(long long source, const std::string& sentence,
                     const std::string& requirement = "official_or_primary",
                     const std::string& authority = "official") {
  Json review = Json::object();
  review["answer_ready"] = true;
  review["direct_answer"] = "";
  review["supporting_sources"] = Json::array({source});
  review["supporting_quote"] = sentence;
  review["target_match"] = true;
  review["source_requirement"] = requirement;
  review["source_authority"] = authority;
  review["missing"] = "";
  review["followup_query"] = "";
  return review.dump();
}

TEST(QuoteAnchors, ChoosesTheFirstCitedSentenceSharingAValue) {
  struct Case {
    Json sources;
    Json quote;
    std::string result;
  } cases[] = {
      // One shared value is enough: 2024 matches though the percentage differs.
      {{2}, "Fares rose 15% in 2024", expected(2, "Harlow transit fares rose 15% in 2023.")},
      {{2}, "Fares rose 20% in 2024", expected(2, "Harlow transit fares rose 9% in 2024.")},
      // No values in the quote: the best sentence of the first cited source.
      {{2}, "Fares went up", expected(2, "Harlow transit fares rose 15% in 2023.")},
      {Json(), "Fares went up", "null"},
      // The review's order wins over the text's order and over a better sentence later.
      {{4, 2}, "in 2024", expected(4, "Harlow transit fares rose 12% in 2024.")},
      {"[4], [2]", "in 2023", expected(2, "Harlow transit fares rose 15% in 2023.")},
      // The value stands only in an uncited source.
      {{2, 4}, "up $3", "null"},
      // A cited number the text lacks is skipped.
      {{9, 5}, "up $3", expected(5, "Harlow transit fares rose $3 in 2021.")},
      {{9}, "", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anchor_dump(review_of(c.sources, c.quote)), c.result) << c.sources << c.quote;
  }
}

TEST(QuoteAnchors, DefaultsAndEmptyInputs) {
  const std::string sentence = "Harlow transit fares rose 12% in 2024.";
  for (const Json& empty : {Json(), Json(""), Json(false), Json::array()}) {
    Json review = review_of({4}, "12%");
    review["source_requirement"] = empty;
    review["source_authority"] = empty;
    EXPECT_EQ(anchor_dump(review), expected(4, sentence, "any_reliable_source", "unknown"));
  }
  Json review = Json{{"supporting_sources", {4}}};
  EXPECT_EQ(anchor_dump(review), expected(4, sentence, "any_reliable_source", "unknown"));
  EXPECT_EQ(anchor_dump(Json()), "null");
  EXPECT_EQ(anchor_dump(Json::object()), "null");
  EXPECT_FALSE(cited_context_quote_anchor_review(USER, "", review_of({2}, "")));
}

TEST(QuoteAnchors, SpanInContext) {
  struct Case {
    std::string span;
    std::string context;
    bool found;
  } cases[] = {
      {"The  Quick\nFox", "the quick fox jumps", true},
      {"QUICK FOX", "the quick\t\tfox jumps", true},
      // Only compaction finds it: "jan52024".
      {"Jan. 5, 2024", "held on jan 5 2024 in", true},
      {"note book", "a notebook", true},
      {"Ünïcode Straße", "ÜNÏCODE STRASSE", false},
      {"ünïcode straße", "the ÜNÏCODE STRAßE rule", true},
      {"", "anything", false},
      {"   \n\t ", "anything", false},
      {"anything", "", false},
      {"anything", "  \n ", false},
      // A non-Latin span that is not a substring compacts to nothing.
      {"東京都", "東京 都庁", false},
      {"東京", "東京都庁", true},
      {"...", "a ... b", true},
      {"?!", "a ... b", false},
      {"quick fix", "the quick fox", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_span_is_in_context(c.span, c.context), c.found) << c.span << " in " << c.context;
  }
}

TEST(QuoteAnchors, OnePreparedContextForManySpans) {
  // The compacted context made for the first span serves the later ones.
  const SpanContext context("Held on Jan 5 2024 in the Town Hall.");
  const std::vector<std::pair<std::string, bool>> spans = {
      {"Jan. 5, 2024", true},  {"town-hall", true}, {"jan 5 2025", false},
      {"THE TOWN HALL", true}, {"", false},         {"hall, in", false}};
  for (const auto& [span, found] : spans) EXPECT_EQ(context.holds(span), found) << span;
  EXPECT_FALSE(SpanContext(" \n").holds("a"));
}

TEST(QuoteAnchors, LongNearMissSpans) {
  // A span that nearly matches at every position; searched in linear time.
  const std::string context(1 << 20, 'a');
  EXPECT_FALSE(text_span_is_in_context(std::string(1 << 19, 'a') + "b", context));
  EXPECT_FALSE(text_span_is_in_context("b" + std::string(1 << 19, 'a'), context));
  EXPECT_TRUE(text_span_is_in_context(std::string(1 << 19, 'A'), context));
}

}  // namespace
}  // namespace kestrane
