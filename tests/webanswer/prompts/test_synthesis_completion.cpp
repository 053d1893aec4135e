/*
 * Checks a follow-up step that asks for fields a synthesis review left unset, in three stages:
 * build the prompt, parse the reply, merge the result. The prompt builder also returns the sources
 * whose roles it asks for, and the parser takes such a list to know which role lines a reply must
 * have. The parser accepts a strict line protocol or reports the reply as invalid. The merge takes
 * only an accepted reply, adds what was unset, and returns nothing if the reply contradicts a
 * field already decided.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/synthesis_completion.h"
#include "tests/webanswer/prompts/synthesis_fixtures.h"

namespace kestrane {
namespace {

using testing::claim;

using Sources = std::vector<long long>;

// The prompt offers roles in upper case, while parsed roles come back in lower case. The order
// matters because the prompt's ending is compared exactly.
const std::string ROLE_CHOICES =
    "PRIMARY_RECORD|DIRECT_STATEMENT|ESTABLISHED_REPORTING|DERIVATIVE_ROUNDUP|OPINION_ANALYSIS|"
    "GENERIC_BACKGROUND|UNKNOWN";

// A safe partial current-news overview over sources 2 and 5, neither with a role yet.
Json news_review() {
  // The target, coverage and role fields are left out on purpose, so the merge has something to
  // fill. The merge test also counts on these seven keys and their order.
  return {{"parse_status", "json"},
          {"answer_ready", false},
          {"answer_shape", "synthesis"},
          {"synthesis_intent", "current_news_overview"},
          {"missing", "prices"},
          {"supporting_sources", {2, 5}},
          {"claim_support", {claim("Opens Friday.", {2}), claim("Runs a week.", {5}, "reported")}}};
}

// One search with two results, numbered to match the review's sources. One has its text in the
// snippet, the other in the page excerpt.
Json news_trace() {
  return {{"searches",
           {{{"results",
              {{{"source_number", 2},
                {"url", "https://www.alpha.example/a"},
                {"title", "Alpha"},
                {"snippet", "Opens Friday."}},
               {{"source_number", 5},
                {"url", "https://beta.example/b"},
                {"title", "Beta"},
                {"page_excerpt", "Runs a week."}}}}}}}};
}

// Role lines are asked for only when the intent is a current news overview. Each needed source
// gets its own line after the two fixed ones.
TEST(QualifiedSynthesisCompletion, PromptNamesTheRoleSourcesOnlyForNewsOverviews) {
  const auto with_roles =
      build_qualified_synthesis_completion_prompt("q", news_review(), news_trace());
  EXPECT_EQ(with_roles.role_sources, (Sources{2, 5}));
  EXPECT_TRUE(with_roles.prompt.ends_with("COVERAGE_COMPLETE: TRUE|FALSE\nSOURCE_ROLE_2: " +
                                          ROLE_CHOICES + "\nSOURCE_ROLE_5: " + ROLE_CHOICES));

  Json review = news_review();
  // Only the intent changes, so the missing role lines can be put down to it.
  review["synthesis_intent"] = "general_overview";
  const auto without = build_qualified_synthesis_completion_prompt("q", review, news_trace());
  EXPECT_TRUE(without.role_sources.empty());
  EXPECT_TRUE(without.prompt.ends_with("TARGET_MATCH: TRUE|FALSE\nCOVERAGE_COMPLETE: TRUE|FALSE"));
  EXPECT_EQ(without.prompt.find("SOURCE_ROLE"), std::string::npos);
  // The gap falls back to the sufficiency reason when "missing" is empty.
  review["missing"] = "";
  review["sufficiency_reason"] = "older data";
  EXPECT_NE(build_qualified_synthesis_completion_prompt("q", review, news_trace())
                .prompt.find("Known coverage gap:\nolder data\n\n"),
            std::string::npos);
}

// The parser is lenient about form but not content. Letter case, blanks around the colon, empty
// lines, line order, a code fence and a leading thought section do not matter. In the last case 02
// is read as 2, and the roles come out as 2 then 5 although the reply gave 5 first.
TEST(QualifiedSynthesisCompletion, AcceptsExactlyTheRequestedLines) {
  const struct {
    const char* reply;
    Sources role_sources;
    Json source_roles;
  } accepted[] = {
      {"TARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: FALSE", {}, Json::array()},
      {"```text\ntarget_match:true\n\n  Coverage_Complete :  false  \n```", {}, Json::array()},
      {"```JSON\nTARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: FALSE\n```", {}, Json::array()},
      {"<|channel>thought\nhmm<channel|>TARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: FALSE",
       {},
       Json::array()},
      {"SOURCE_ROLE_5: unknown\nTARGET_MATCH: TRUE\nSOURCE_ROLE_02: Direct_Statement\n"
       "COVERAGE_COMPLETE: FALSE",
       {2, 5},
       Json::parse(R"([{"source": 2, "role": "direct_statement"},
                       {"source": 5, "role": "unknown"}])")},
  };
  for (const auto& c : accepted) {
    const Json parsed = parse_qualified_synthesis_completion(c.reply, c.role_sources);
    // ASSERT stops the test on a rejected reply, because the checks below index a const object and
    // need its keys to exist.
    ASSERT_EQ(parsed.value("parse_status", ""), "protocol") << c.reply;
    EXPECT_EQ(parsed["target_match"], true);
    EXPECT_EQ(parsed["coverage_complete"], false);
    EXPECT_EQ(parsed["source_roles"], c.source_roles) << c.reply;
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    // Compared as a sequence, so both the set of keys and their order are fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{"parse_status", "target_match", "coverage_complete",
                                              "source_roles", "raw_text"}));
  }
  // The raw text is kept without the code fence but otherwise as it was written.
  const Json plain = parse_qualified_synthesis_completion(
      "```text\nTARGET_MATCH: FALSE\nCOVERAGE_COMPLETE: TRUE\n```", {});
  EXPECT_EQ(plain["raw_text"], "TARGET_MATCH: FALSE\nCOVERAGE_COMPLETE: TRUE");
  EXPECT_EQ(plain["target_match"], false);
  EXPECT_EQ(plain["coverage_complete"], true);
}

// Apart from the empty reply, each case departs from a valid one: choices copied back, added
// prose, a repeated or unrequested line, a missing line, or a value outside the allowed set. No
// part of such a reply is used, even when its other lines are well formed.
TEST(QualifiedSynthesisCompletion, RejectsAnyOtherReplyWithTheWholeCleanedText) {
  const std::string two = "TARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: FALSE";
  const struct {
    std::string reply;
    // The sources that must each have exactly one role line. Both "2" and "02" name source 2, so
    // together they are a duplicate. The long number is 2^64 + 2, which would wrap round to 2 in
    // 64 bits, so it has to be refused as out of range.
    Sources role_sources;
  } rejected[] = {
      {"TARGET_MATCH: TRUE|FALSE\nCOVERAGE_COMPLETE: TRUE|FALSE", {}},
      {"Here you go:\n" + two, {}},
      {two + "\nNOTE: done", {}},
      {"TARGET_MATCH: TRUE\n" + two, {}},
      {two + "\nSOURCE_ROLE_2: UNKNOWN", {}},
      {two + "\nSOURCE_ROLE_2: UNKNOWN\nSOURCE_ROLE_02: UNKNOWN", {2}},
      {two + "\nSOURCE_ROLE_2: UNKNOWN", {2, 5}},
      {two + "\nSOURCE_ROLE_2: FAN_SITE", {2}},
      {two + "\nSOURCE_ROLE_18446744073709551618: UNKNOWN", {2}},
      {two + "\nSOURCE_ROLE_2X: UNKNOWN", {2}},
      {"TARGET_MATCH: YES\nCOVERAGE_COMPLETE: FALSE", {}},
      {"TARGET_MATCH: TRUE", {}},
      {"TARGET_MATCH: TRUE.\nCOVERAGE_COMPLETE: FALSE", {}},
      {"TARGET_MATCH: TRUE\nCOVERAGE_COMPLETE: FAUX_É", {}},
      {"", {}},
  };
  for (const auto& c : rejected) {
    const Json parsed = parse_qualified_synthesis_completion(c.reply, c.role_sources);
    // Comparing the whole object shows that no partly parsed field is passed along.
    EXPECT_EQ(parsed, (Json{{"parse_status", "invalid_protocol"}, {"raw_text", c.reply}}))
        << c.reply;
  }
  // A null reply is handled as empty text.
  EXPECT_EQ(parse_qualified_synthesis_completion(Json(), {})["raw_text"], "");
  // A rejected reply keeps its whole text; an accepted one is clipped at 1200.
  const std::string padding(1300, 'x');
  EXPECT_EQ(parse_qualified_synthesis_completion(padding, {})["raw_text"], padding);
  // The two lines have 18 and 24 characters, so with 1300 line breaks the text is 1342 long and
  // 142 over the limit. The first 1200 characters end in line breaks, which are trimmed before the
  // marker is added.
  const Json long_accepted = parse_qualified_synthesis_completion(
      "TARGET_MATCH: TRUE" + std::string(1300, '\n') + "COVERAGE_COMPLETE: FALSE", {});
  EXPECT_EQ(long_accepted["parse_status"], "protocol");
  EXPECT_EQ(long_accepted["raw_text"], "TARGET_MATCH: TRUE ... [truncated 142 chars]");
}

// Builds an accepted parser result directly, so the merge tests do not depend on parsing.
Json protocol(bool target, bool coverage, Json roles = Json::array()) {
  return {{"parse_status", "protocol"},
          {"target_match", target},
          {"coverage_complete", coverage},
          {"source_roles", std::move(roles)},
          {"raw_text", ""}};
}

// The review already has a role for source 2 but none for 5, and the completion offers both. Only
// 5 is taken from it.
TEST(QualifiedSynthesisCompletion, MergeFillsOnlyWhatTheReviewLeftUnset) {
  Json review = news_review();
  review["source_roles"] = {{{"source", 2}, {"role", "established_reporting"}}};
  const Json roles = Json::parse(R"([{"source": 2, "role": "primary_record"},
                                     {"source": 5, "role": "derivative_roundup"}])");
  const std::optional<Json> merged =
      apply_qualified_synthesis_completion(review, protocol(true, false, roles), "q", news_trace());
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["target_match"], true);
  EXPECT_EQ((*merged)["coverage_complete"], false);
  // The review's own role for 2 stands, yet the completion still lists what it filled.
  EXPECT_EQ((*merged)["source_roles"],
            Json::parse(R"([{"source": 2, "role": "established_reporting"},
                                                       {"source": 5, "role": "derivative_roundup"}])"));
  // This record holds what the completion said, so source 2 appears here as primary_record
  // although the merged role remains established_reporting.
  EXPECT_EQ(
      (*merged)["schema_completion"],
      (Json{{"target_match", true}, {"coverage_complete", false}, {"filled_source_roles", roles}}));
  // Keys the review had keep their place; new ones follow in a fixed order.
  std::vector<std::string> keys;
  for (const auto& item : merged->items()) keys.push_back(item.key());
  // The first seven keys come from news_review. The next four start with source_roles, which this
  // test added before the merge, followed by the three keys the merge adds.
  const std::vector<std::string> head(keys.begin(), keys.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"parse_status", "answer_ready", "answer_shape",
                                            "synthesis_intent", "missing", "supporting_sources",
                                            "claim_support"}));
  const std::vector<std::string> tail(keys.begin() + 7, keys.begin() + 11);
  EXPECT_EQ(tail, (std::vector<std::string>{"source_roles", "target_match", "coverage_complete",
                                            "schema_completion"}));
  EXPECT_FALSE(review.contains("schema_completion"));  // the input is untouched
}

// A completion that repeats a decided value is merged, but one that differs is refused as a whole,
// not in part.
TEST(QualifiedSynthesisCompletion, MergeNeverOverturnsADecidedField) {
  Json review = news_review();
  review["target_match"] = true;
  review["coverage_complete"] = false;
  EXPECT_TRUE(apply_qualified_synthesis_completion(review, protocol(true, false), "q", Json()));
  EXPECT_FALSE(apply_qualified_synthesis_completion(review, protocol(false, false), "q", Json()));
  // Refused although the target agrees: the review said coverage is incomplete, and a completion
  // cannot raise that to complete.
  EXPECT_FALSE(apply_qualified_synthesis_completion(review, protocol(true, true), "q", Json()));
  Json rejected = protocol(true, false);
  // The values agree with the review here, so the parse status alone causes the refusal.
  rejected["parse_status"] = "invalid_protocol";
  EXPECT_FALSE(apply_qualified_synthesis_completion(review, rejected, "q", Json()));
  // A completion without roles fills none and records an empty list.
  Json bare = protocol(true, false);
  bare.erase("source_roles");
  // A null review is merged as if it were an empty one.
  const std::optional<Json> merged =
      apply_qualified_synthesis_completion(Json(), bare, "q", Json());
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["source_roles"], Json::array());
  EXPECT_EQ((*merged)["schema_completion"]["filled_source_roles"], Json::array());
}

// An entry counts only if it is an object with a numeric source. The one with the text "7" and the
// bare 3 are skipped, while source 5 is kept and its empty role becomes "unknown".
TEST(QualifiedSynthesisCompletion, MergedRolesFallBackToUnknown) {
  const Json roles = Json::parse(R"([{"source": 5, "role": ""}, {"source": "7", "role": "x"}, 3])");
  const std::optional<Json> merged = apply_qualified_synthesis_completion(
      Json::object(), protocol(true, false, roles), "q", Json());
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["source_roles"], Json::parse(R"([{"source": 5, "role": "unknown"}])"));
}

}  // namespace
}  // namespace kestrane
