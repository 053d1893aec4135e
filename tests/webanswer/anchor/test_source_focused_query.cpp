/*
 * Checks the follow-up search query built from a request, the previous query and a trace of
 * earlier searches. An expected query is a site: prefix with the chosen host, then the target
 * words; an empty string means that no follow-up is due. Small builders make the traces, and
 * several tests then edit one trace in place, so their expectations depend on the order of the
 * statements.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/source_focused_query.h"

namespace kestrane {
namespace {

const std::string REGATTA = "When is the Harrowgate Rowing Club regatta entry deadline?";
const std::string PASSPORT = "Passport renewal fee renew deadline";

Json result(long long source, const std::string& url, const std::string& title,
            const std::string& snippet = "Entry forms and rules.") {
  return {{"source_number", source}, {"title", title}, {"url", url}, {"snippet", snippet}};
}

Json trace_of(const std::vector<Json>& results) {
  // The extra braces make "searches" a list holding one search, which later edits reach as
  // searches[0].
  return {{"searches", {{{"query", "regatta"}, {"results", results}}}}};
}

// The contract fixes the target text; the request supplies intent "deadline" and action
// "renew".
Json passport_trace(const std::string& target_text = "Passport renewal fee deadline") {
  Json trace = trace_of({result(1, "https://www.agency.gov/passport", "Passport renewal fee",
                                "Fees for passport renewal.")});
  trace["target_contract"] = {{"target_text", target_text},
                              {"target_terms", {"fee", "passport", "renewal"}}};
  return trace;
}

TEST(SourceFocusedQuery, BestPrimaryHost) {
  struct Case {
    const char* name;
    std::vector<Json> results;
    std::string host;
  } cases[] = {
      // Naming more of the request's entities beats a higher authority score (6 vs 10).
      {"overlap first",
       {result(1, "https://www.harrowgate.gov.uk/regatta", "Regatta entry, Harrowgate"),
        result(2, "https://hrc.org.uk/regatta", "Harrowgate Rowing Club regatta entry")},
       "hrc.org.uk"},
      // Equal overlap: the higher score (9 vs 6).
      {"score second",
       {result(1, "https://hrc.org.uk/regatta", "Harrowgate Rowing Club regatta entry"),
        result(2, "https://www.harrowgaterowingclub.org.uk/regatta",
               "Harrowgate Rowing Club regatta")},
       "harrowgaterowingclub.org.uk"},
      // Equal overlap and score: character order.
      {"host last",
       {result(1, "https://beta.harrowgate.gov.uk/regatta", "Regatta entry"),
        result(2, "https://alpha.harrowgate.gov.uk/regatta", "Regatta entry")},
       "alpha.harrowgate.gov.uk"},
      // Below the primary score no host qualifies.
      {"no primary host",
       {result(1, "https://hrc.example.com/regatta", "Harrowgate Rowing Club")},
       ""},
  };
  for (const Case& c : cases) {
    Json trace = trace_of(c.results);
    const std::string query = build_source_focused_followup_query(REGATTA, "regatta", trace);
    EXPECT_EQ(query, c.host.empty()
                         ? ""
                         : "site:" + c.host + " Harrowgate Rowing Club regatta entry deadline")
        << c.name;
  }
}

TEST(SourceFocusedQuery, TooFewTermsOrAnAcceptedAnchor) {
  Json trace = trace_of({result(1, "https://www.harrowgate.gov.uk/regatta", "Regatta entry")});
  EXPECT_EQ(build_source_focused_followup_query("When is the Harrowgate regatta?", "", trace), "");
  Json answered = trace_of(
      {result(1, "https://www.harrowgate.gov.uk/regatta", "Harrowgate Rowing Club regatta entry",
              "Harrowgate Rowing Club regatta entry closes on May 9.")});
  EXPECT_EQ(build_source_focused_followup_query(REGATTA, "", answered), "");
  // Only the snippet changes, so the closing date in it, not the matching title, is what held the
  // follow-up back.
  answered["searches"][0]["results"][0]["snippet"] = "Entry forms and rules.";
  EXPECT_NE(build_source_focused_followup_query(REGATTA, "", answered), "");
}

TEST(SourceFocusedQuery, TermsTheTargetTextLacks) {
  Json trace = passport_trace();
  // "deadline" stands in the target text; "renew" only inside "renewal", so it stays.
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, "", trace),
            "site:agency.gov Passport renewal fee deadline renew");
  // Now both terms are missing from the target text. The intent goes before the action, which
  // gives the same query as above.
  trace = passport_trace("Passport renewal fee");
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, "", trace),
            "site:agency.gov Passport renewal fee deadline renew");
  // The same query up to letter case is no new search.
  EXPECT_EQ(build_source_focused_followup_query(
                PASSPORT, "  SITE:AGENCY.GOV passport RENEWAL fee deadline renew ", trace),
            "");
}

TEST(SourceFocusedQuery, CutAfterTheComparison) {
  const std::string long_target = "Passport renewal fee " + std::string(300, 'x');
  Json trace = passport_trace(long_target);
  // The prefix takes 16 characters, the target text 321 and the two added terms 15, so the full
  // query has 352. The cut at 300 falls inside the run of x and loses both terms.
  const std::string full = "site:agency.gov " + long_target + " deadline renew";
  const std::string cut = full.substr(0, 300);
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, "", trace), cut);
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, full, trace), "");
  // The cut query differs from the full one it is compared with, so it is returned again, even
  // though it equals the previous query.
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, cut, trace), cut);
}

TEST(SourceFocusedQuery, RetryOnlyAfterAFailedPrimaryFetch) {
  Json trace = passport_trace("Passport renewal fee Straße");
  const std::string query = "site:agency.gov Passport renewal fee Straße deadline renew";
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, "", trace), query);
  // The trace records no fetch yet, so there is nothing to retry, although the ordinary follow-up
  // exists.
  EXPECT_EQ(target_bound_primary_fetch_retry_query(PASSPORT, "", trace), "");
  trace["target_content_fetches"] = {{{"source_number", 1},
                                      {"error", "timeout"},
                                      {"authority_score", 8},
                                      {"matched_terms", {"passport", "renewal"}}}};
  EXPECT_EQ(target_bound_primary_fetch_retry_query(PASSPORT, "", trace), query);
  // Lower case tells "ß" from "SS"; full case folding does not.
  const std::string shouted = "site:agency.gov passport renewal fee STRASSE deadline renew";
  // The same inputs give opposite results in the two functions, so sharing one comparison between
  // them would break one of these expectations.
  EXPECT_EQ(build_source_focused_followup_query(PASSPORT, shouted, trace), query);
  EXPECT_EQ(target_bound_primary_fetch_retry_query(PASSPORT, shouted, trace), "");
}

}  // namespace
}  // namespace kestrane
