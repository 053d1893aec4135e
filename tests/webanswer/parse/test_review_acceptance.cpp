/*
 * Checks the rules that turn a JSON review of an answer into a rejection reason or an acceptance.
 * Small builders supply a review that passes, and table rows edit a fresh copy to break a chosen
 * rule or show that it does not apply. The reason and the accept flag are asserted side by side,
 * because an empty reason does not by itself mean acceptance. Separate tests cover unready
 * reviews, corroboration by two sites and the parse status.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/review_acceptance.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

Json trace_with(std::initializer_list<std::pair<int, const char*>> urls) {
  Json list = Json::array();
  for (const auto& [source, url] : urls) {
    list.push_back(Json{{"source_number", source}, {"url", url}, {"title", "Council report"}});
  }
  return Json{{"searches", Json::array({Json{{"results", list}}})}};
}

// This baseline passes for the question the loop sets. Rows rely on that: an edit can show its own
// reason only if nothing else in the review is rejected first.
Json single_fact_review() {
  return Json{{"answer_ready", true},
              {"answer_shape", "single_fact"},
              {"direct_answer", "The card fee is $40."},
              {"supporting_sources", {1}},
              {"supporting_quote", "Library card fee: $40"},
              {"target_match", true},
              {"source_requirement", "official_or_primary"},
              {"source_authority", "official"}};
}

Json synthesis_review() {
  Json review = single_fact_review();
  review["answer_shape"] = "synthesis";
  review["synthesis_intent"] = "general_overview";
  review["supporting_sources"] = {1, 2};
  return review;
}

// A confirmed claim on two strong sources from two sites.
Json corroborated_review() {
  // Keep the order of both lists: rows reach source 2's role and the shared claim by index 1. The
  // first claim cites source 1 alone and has no status, so the second has to carry the
  // corroboration. Its status is written with a capital, which must still count.
  return Json{
      {"supporting_sources", {1, 2}},
      {"source_roles", Json::array({Json{{"source", 1}, {"role", "established_reporting"}},
                                    Json{{"source", 2}, {"role", "primary_record"}}})},
      {"claim_support",
       Json::array(
           {Json{{"claim", "Other claim"}, {"sources", {1}}},
            Json{{"claim", "The fee is $40"}, {"sources", {1, 2}}, {"status", "Confirmed"}}})}};
}

// A row that breaks two rules at once pins which reason is reported first; an empty expected
// string stands for acceptance.
TEST(ReviewAcceptance, EachReasonInOrder) {
  // Far from the dates below, whatever day the tests run.
  const ScopedClockOverride clock(testing::local_time_point(2030, 6, 1, 12));
  using Edit = std::function<void(Json & review, std::string & user_text, Json & trace)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;
  } cases[] = {
      {"passes", [](Json&, std::string&, Json&) {}, ""},
      {"blank answer", [](Json& r, std::string&, Json&) { r["direct_answer"] = " \n\t"; },
       "empty_direct_answer"},
      {"absent answer", [](Json& r, std::string&, Json&) { r.erase("direct_answer"); },
       "empty_direct_answer"},
      {"hedged answer",
       [](Json& r, std::string&, Json&) { r["direct_answer"] = "It depends on the state"; },
       "uncertain_direct_answer"},
      {"hedged answer in capitals",
       [](Json& r, std::string&, Json&) { r["direct_answer"] = "IT DEPENDS ON THE STATE"; },
       "uncertain_direct_answer"},
      {"synthesis with one source",
       [](Json& r, std::string&, Json&) {
         // Replace the review first: assigning it after the field edit would wipe that edit out.
         r = synthesis_review();
         r["supporting_sources"] = {1};
       },
       "synthesis_insufficient_sources"},
      {"synthesis sources the trace lacks",
       [](Json& r, std::string&, Json& t) {
         r = synthesis_review();
         // The review still lists 1 and 2, but the trace holds 1, which leaves one usable source
         // where a synthesis needs two.
         t = trace_with({{1, "https://a.example/"}});
       },
       "synthesis_insufficient_sources"},
      {"synthesis target not said",
       [](Json& r, std::string&, Json&) {
         r = synthesis_review();
         // A synthesis needs an explicit true. A single fact is more lenient: the row that erases
         // target_match passes.
         r["target_match"] = nullptr;
       },
       "synthesis_target_not_confirmed"},
      {"synthesis target as text",
       [](Json& r, std::string&, Json&) {
         r = synthesis_review();
         // The text "true" is not the boolean true, so it does not confirm the target.
         r["target_match"] = "true";
       },
       "synthesis_target_not_confirmed"},
      {"news overview code passed on",
       [](Json& r, std::string&, Json&) {
         r = synthesis_review();
         r["synthesis_intent"] = "current_news_overview";
       },
       "news_overview_insufficient_independent_sources"},
      // Rows for single facts never apply to a synthesis.
      {"synthesis without quote, weak authority, date request or future successor",
       [](Json& r, std::string& u, Json&) {
         r = synthesis_review();
         r["supporting_quote"] = "";
         r["source_authority"] = "unknown";
         r["direct_answer"] = "She will succeed him on January 1, 2099.";
         u = "When is the deadline right now?";
       },
       ""},
      {"date request without a date",
       [](Json&, std::string& u, Json&) { u = "When is the deadline to renew a card?"; },
       "direct_answer_missing_date_value"},
      {"date request with a date in the quote",
       [](Json& r, std::string& u, Json&) {
         // The answer is still the card fee and has no date, so the quote is what supplies one.
         u = "When is the deadline to renew a card?";
         r["supporting_quote"] = "Renew by March 3, 2030.";
       },
       ""},
      {"future successor for a current request",
       [](Json& r, std::string& u, Json&) {
         // The words "right now" ask for the present holder, and the quote puts the succession in
         // 2099, after the test clock. The answer is a bare name, so the rule has to read the
         // quote.
         u = "Who is the library director right now?";
         r["direct_answer"] = "Dana Reyes";
         r["supporting_quote"] = "Dana Reyes is set to succeed him on January 1, 2099.";
       },
       "future_effective_not_current"},
      {"the reviewer says it is in effect",
       [](Json& r, std::string& u, Json&) {
         u = "Who is the library director right now?";
         r["supporting_quote"] = "Dana Reyes is set to succeed him on January 1, 2099.";
         // With the question and quote of the row above, a yes here lifts the
         // future_effective_not_current rejection.
         r["answer_in_effect_today"] = "yes";
       },
       ""},
      {"target contradicted comes before the source test",
       [](Json& r, std::string&, Json&) {
         // Two rules break here, and the expected reason shows that the target is tested before
         // the sources.
         r["target_match"] = false;
         r["supporting_sources"] = Json::array();
       },
       "review_target_mismatch"},
      {"target not said passes", [](Json& r, std::string&, Json&) { r.erase("target_match"); }, ""},
      {"no source and no quote",
       [](Json& r, std::string&, Json&) {
         r["supporting_sources"] = "none";
         r["supporting_quote"] = nullptr;
       },
       "missing_supporting_source"},
      // The raw list counts, not whether the trace holds it.
      {"a source the trace lacks",
       [](Json&, std::string&, Json& t) {
         t = trace_with({{5, "https://a.example/"}});
       },
       ""},
      {"blank quote", [](Json& r, std::string&, Json&) { r["supporting_quote"] = "  "; },
       "missing_supporting_quote"},
      {"third party for a primary requirement",
       [](Json& r, std::string&, Json&) { r["source_authority"] = "third_party"; },
       "source_authority_too_weak"},
      {"unknown for a primary requirement",
       [](Json& r, std::string&, Json&) { r["source_authority"] = nullptr; },
       "source_authority_too_weak"},
      {"primary for a primary requirement",
       [](Json& r, std::string&, Json&) { r["source_authority"] = "primary"; }, ""},
      {"third party for any reliable source",
       [](Json& r, std::string&, Json&) {
         r["source_requirement"] = "any_reliable_source";
         r["source_authority"] = "third_party";
       },
       ""},
      {"unknown reliability without a trace",
       [](Json& r, std::string&, Json&) {
         r["source_requirement"] = "any_reliable_source";
         r["source_authority"] = "unknown";
       },
       "source_reliability_unverified"},
      {"unknown reliability, corroborated",
       [](Json& r, std::string&, Json& t) {
         // The merge overwrites supporting_sources with 1 and 2 and adds roles and claims.
         // Requirement and authority match the previous row, so corroboration is what turns the
         // rejection into a pass.
         r.update(corroborated_review());
         r["source_requirement"] = "any_reliable_source";
         r["source_authority"] = "unknown";
         t = trace_with({{1, "https://news.alpha.com/a"}, {2, "https://beta.org/b"}});
       },
       ""},
      {"unknown with no source requirement",
       [](Json& r, std::string&, Json&) {
         r["source_requirement"] = "not_source_dependent";
         r["source_authority"] = "unknown";
       },
       ""},
  };
  for (const auto& c : cases) {
    Json review = single_fact_review();
    std::string user_text = "How much is a library card?";
    Json trace;
    c.edit(review, user_text, trace);
    // Copied after the edit, so the last check proves that neither call changed the review it was
    // given.
    const Json before = review;
    EXPECT_EQ(result_review_rejection_reason(review, user_text, trace), c.expected) << c.name;
    // The baseline is marked ready, so here acceptance and an empty reason must agree. The next
    // test shows where they part.
    EXPECT_EQ(result_review_is_accepted(review, user_text, trace), std::string(c.expected).empty())
        << c.name;
    EXPECT_EQ(review, before) << c.name;
  }
}

TEST(ReviewAcceptance, OnlyAnswerReadyReviewsAreJudged) {
  for (const Json& ready : {Json(false), Json(), Json(0), Json("")}) {
    Json review = single_fact_review();
    review["answer_ready"] = ready;
    // A blank answer would give empty_direct_answer if the review were judged, so an empty reason
    // proves the rules were skipped.
    review["direct_answer"] = "";
    // Both results matter: no reason is given, yet the review is not accepted. A caller that took
    // an empty reason as approval would let unready reviews through.
    EXPECT_EQ(result_review_rejection_reason(review), "") << ready.dump();
    EXPECT_FALSE(result_review_is_accepted(review)) << ready.dump();
  }
  Json absent = single_fact_review();
  absent.erase("answer_ready");
  EXPECT_FALSE(result_review_is_accepted(absent));
  // A null review reads as an empty one.
  EXPECT_EQ(result_review_rejection_reason(Json()), "");
  EXPECT_FALSE(result_review_is_accepted(Json()));
  EXPECT_FALSE(unknown_source_reliability_is_corroborated(
      Json(), trace_with({{1, "https://a.com/"}, {2, "https://b.com/"}})));
}

TEST(ReviewAcceptance, CorroborationNeedsTwoStrongSourcesOnTwoSites) {
  const Json two_sites = trace_with({{1, "https://news.alpha.com/a"}, {2, "https://beta.org/b"}});
  using Edit = std::function<void(Json & review, Json & trace)>;
  struct Case {
    const char* name;
    Edit edit;
    bool expected;
  } cases[] = {
      {"two sites", [](Json&, Json&) {}, true},
      {"reported claim", [](Json& r, Json&) { r["claim_support"][1]["status"] = "reported"; },
       true},
      {"www and news of one site",
       [](Json&, Json& t) {
         // Both hosts belong to alpha.com, so the two results give one site where two are needed.
         t = trace_with({{1, "https://www.alpha.com/a"}, {2, "https://news.alpha.com/b"}});
       },
       false},
      {"a site under a country suffix",
       [](Json&, Json& t) {
         t = trace_with({{1, "https://shop.co.uk/a"}, {2, "http://news.shop.co.uk/b"}});
       },
       false},
      {"a source without a host",
       [](Json&, Json& t) {
         // A URL from which no host can be read adds no site, which leaves alpha.com alone.
         t = trace_with({{1, "https://alpha.com/a"}, {2, "no host"}});
       },
       false},
      {"speculative claim", [](Json& r, Json&) { r["claim_support"][1]["status"] = "speculative"; },
       false},
      {"no status", [](Json& r, Json&) { r["claim_support"][1].erase("status"); }, false},
      {"second source generic background",
       [](Json& r, Json&) { r["source_roles"][1]["role"] = "generic_background"; }, false},
      {"second source without a role", [](Json& r, Json&) { r["source_roles"].erase(1); }, false},
      {"a single supporting source", [](Json& r, Json&) { r["supporting_sources"] = {1}; }, false},
      {"a strong source outside the supporting sources",
       [](Json& r, Json& t) {
         // Source 2 has a strong role and the claim cites it, but it is no longer a supporting
         // source; source 3 is one, yet has neither role nor claim. The trace holds all three, so
         // a missing result is not the cause.
         r["supporting_sources"] = {1, 3};
         t = trace_with({{1, "https://news.alpha.com/a"},
                         {2, "https://beta.org/b"},
                         {3, "https://gamma.net/c"}});
       },
       false},
      {"a null trace", [](Json&, Json& t) { t = Json(); }, false},
      {"an empty trace", [](Json&, Json& t) { t = Json::object(); }, false},
  };
  for (const auto& c : cases) {
    Json review = corroborated_review();
    Json trace = two_sites;
    c.edit(review, trace);
    EXPECT_EQ(unknown_source_reliability_is_corroborated(review, trace), c.expected) << c.name;
  }
}

// The status is compared as written: a leading space stops invalid_json from counting. A missing
// or null status is not invalid either.
TEST(ReviewAcceptance, InvalidParse) {
  struct Case {
    Json status;
    bool invalid;
  } cases[] = {
      {"invalid_json", true},   {"invalid_json_answer_ready", true},
      {"json", false},          {"lenient_json", false},
      {" invalid_json", false}, {Json(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review_parse_is_invalid(Json{{"parse_status", c.status}}), c.invalid)
        << c.status.dump();
  }
  EXPECT_FALSE(review_parse_is_invalid(Json::object()));
  EXPECT_FALSE(review_parse_is_invalid(Json()));
}

}  // namespace
}  // namespace kestrane
