/*
 * Checks the extra rules for a review whose intent is a current news overview. The rules run in a
 * fixed order and the first one broken gives the rejection reason; an empty string means the
 * review passes. They ask for enough supporting sources, then separate hosts, then roles for the
 * sources, then at least one strong role, then claims, and last a citation to a source with a role
 * for each claim. Most cases start from one passing review and one trace and edit them just enough
 * to break a single rule, so earlier rules must still hold for the expected reason to appear.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/news_overview.h"

namespace kestrane {
namespace {

// The title matters as well as the URL: a title can demote a source that has a strong role, so the
// default is a neutral one.
Json result(int source, const char* url, const char* title = "Plant expansion update") {
  return Json{{"source_number", source}, {"url", url}, {"title", title}};
}

// Wraps the results as a single search inside "searches", the nesting in which the checker looks
// up source numbers and hosts.
Json trace_with(std::initializer_list<Json> results) {
  Json list = Json::array();
  for (const Json& r : results) list.push_back(r);
  return Json{{"searches", Json::array({Json{{"results", list}}})}};
}

Json two_site_trace() {
  // Source 3 is known to the trace, but passing_review gives it no role and does not list it as
  // supporting. That lets a case cite a real source that has no role.
  return trace_with({result(1, "https://news.example.com/a"), result(2, "https://www.other.org/b"),
                     result(3, "https://third.net/c")});
}

// Meets every rule: two sources on two sites, both with strong roles, each claim cited.
Json passing_review() {
  // The two claims give their sources in different forms, an array and the string "[2]", and both
  // must be read for this review to pass.
  return Json{
      {"answer_shape", "synthesis"},
      {"synthesis_intent", "current_news_overview"},
      {"supporting_sources", {1, 2}},
      {"source_roles", Json::array({Json{{"source", 1}, {"role", "established_reporting"}},
                                    Json{{"source", 2}, {"role", "direct_statement"}}})},
      {"claim_support", Json::array({Json{{"claim", "The plant opened"}, {"sources", {1}}},
                                     Json{{"claim", "Hiring resumed"}, {"sources", "[2]"}}})},
  };
}

TEST(NewsOverview, EachRuleInOrder) {
  using Edit = std::function<void(Json & review, Json & trace)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;
  } cases[] = {
      {"passes", [](Json&, Json&) {}, ""},
      {"one source",
       [](Json& r, Json&) {
         // The claims are cut to source 1 as well, so source 2 is no longer cited anywhere in the
         // review.
         r["supporting_sources"] = {1};
         r["claim_support"] = Json::array({Json{{"claim", "c"}, {"sources", {1}}}});
       },
       "synthesis_insufficient_sources"},
      {"a claim source the trace lacks does not count",
       [](Json& r, Json&) {
         // Source 9 is cited by a confirmed claim but is not in the trace, so the count stays at
         // one.
         r["supporting_sources"] = {1};
         r["claim_support"] =
             Json::array({Json{{"claim", "c"}, {"sources", {1, 9}}, {"status", "confirmed"}}});
       },
       "synthesis_insufficient_sources"},
      {"one host",
       [](Json&, Json& t) {
         // Letter case and port are ignored when hosts are compared, so both URLs count as
         // news.example.com.
         t = trace_with({result(1, "https://news.example.com/a"),
                         result(2, "https://NEWS.example.com:8080/b")});
       },
       "news_overview_insufficient_independent_sources"},
      {"two sub-domains of one site are two hosts",
       [](Json&, Json& t) {
         t = trace_with(
             {result(1, "https://a.example.com/x"), result(2, "https://b.example.com/y")});
       },
       ""},
      {"null trace, no stored hosts", [](Json&, Json& t) { t = Json(); },
       "news_overview_insufficient_independent_sources"},
      {"stored hosts of two sites beat one trace host",
       [](Json& r, Json& t) {
         // Both trace results are on same.com and would fail the host rule alone; the hosts stored
         // in the review take precedence.
         r["supporting_source_hosts"] = {"one.org", "two.org"};
         t = trace_with({result(1, "https://same.com/a"), result(2, "https://same.com/b")});
       },
       ""},
      {"one source without a role",
       [](Json& r, Json&) {
         r["source_roles"] = Json::array({Json{{"source", 1}, {"role", "primary_record"}}});
       },
       "news_overview_missing_source_roles"},
      {"a role for a source the trace lacks does not count",
       [](Json& r, Json& t) {
         // Moving the second role to source 7, which the trace lacks, leaves source 1 as the only
         // one with a usable role.
         r["source_roles"][1]["source"] = 7;
         t = trace_with(
             {result(1, "https://news.example.com/a"), result(2, "https://other.org/b")});
       },
       "news_overview_missing_source_roles"},
      {"only weak roles",
       [](Json& r, Json&) {
         // Both sources keep a role, so the coverage rule passes and the failure comes from the
         // strength of the roles.
         r["source_roles"] = Json::array({Json{{"source", 1}, {"role", "opinion_analysis"}},
                                          Json{{"source", 2}, {"role", "generic_background"}}});
       },
       "news_overview_no_direct_or_established_source"},
      {"one strong role is enough",
       [](Json& r, Json&) { r["source_roles"][1]["role"] = "opinion_analysis"; }, ""},
      {"a strong role the result's page demotes",
       [](Json& r, Json& t) {
         // Source 1 now has the only strong role. The case above shows that this is normally
         // enough, so the changed title is what tips the result.
         r["source_roles"][1]["role"] = "opinion_analysis";
         t = trace_with({result(1, "https://news.example.com/a", "Fan site rumours"),
                         result(2, "https://other.org/b")});
       },
       "news_overview_no_direct_or_established_source"},
      {"no claims", [](Json& r, Json&) { r.erase("claim_support"); },
       "news_overview_missing_claim_support"},
      {"claims without text",
       [](Json& r, Json&) {
         // An entry without claim text is dropped, which leaves the list as good as empty and
         // gives the same reason as having no claims.
         r["claim_support"] = Json::array({Json{{"sources", {1}}}});
       },
       "news_overview_missing_claim_support"},
      {"a claim without sources",
       [](Json& r, Json&) { r["claim_support"][1]["sources"] = Json::array(); },
       "news_overview_claim_without_cited_support"},
      {"a claim citing only a supporting source without a role",
       [](Json& r, Json&) {
         // Sources 1 and 2 still satisfy the role rules; the failure is that this claim rests on
         // source 3 alone. The next case adds source 2 to the citation and passes.
         r["claim_support"][1] = Json{{"claim", "c"}, {"sources", {3}}, {"status", "confirmed"}};
       },
       "news_overview_claim_without_cited_support"},
      {"a claim citing a role-covered source among others",
       [](Json& r, Json&) {
         r["claim_support"][1]["sources"] = {3, 2};
       },
       ""},
  };
  for (const auto& c : cases) {
    Json review = passing_review();
    Json trace = two_site_trace();
    c.edit(review, trace);
    // Copied after the edit, so the last comparison detects changes made by the checker and not
    // those made by the case.
    const Json before = review;
    EXPECT_EQ(news_overview_review_rejection_reason(review, "", trace), c.expected) << c.name;
    EXPECT_EQ(review, before) << c.name;
  }
}

TEST(NewsOverview, OtherIntentsAreNotChecked) {
  for (const char* intent : {"general_overview", "ambiguous_broad_lookup", "other", "", "news"}) {
    // This review has no sources, roles or claims and would be rejected if the rules ran, so an
    // empty reason shows they were skipped.
    const Json review{{"answer_shape", "synthesis"}, {"synthesis_intent", intent}};
    EXPECT_EQ(news_overview_review_rejection_reason(review, "", two_site_trace()), "") << intent;
  }
  // The intent alone decides, whatever the shape.
  Json single = passing_review();
  single["answer_shape"] = "single_fact";
  // The second claim still cites source 2, but the expected reason shows that this citation does
  // not lift the count of supporting sources above one.
  single["supporting_sources"] = {1};
  EXPECT_EQ(news_overview_review_rejection_reason(single, "", two_site_trace()),
            "synthesis_insufficient_sources");
  EXPECT_EQ(news_overview_review_rejection_reason(Json(), "", Json()), "");
}

TEST(NewsOverview, RequestTextChangesNothing) {
  Json failing = passing_review();
  failing.erase("claim_support");
  // One review passes and one fails, so the request text is shown neither to cause a rejection nor
  // to lift one.
  for (const Json& review : {passing_review(), failing}) {
    const std::string expected =
        news_overview_review_rejection_reason(review, "", two_site_trace());
    for (const char* user_text : {"latest plant news", "What is happening right now?"}) {
      EXPECT_EQ(news_overview_review_rejection_reason(review, user_text, two_site_trace()),
                expected);
    }
  }
}

}  // namespace
}  // namespace kestrane
