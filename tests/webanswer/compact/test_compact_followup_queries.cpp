/*
 * Checks how a follow-up search query is built from a user's request, first from its wording alone
 * and then with the help of evidence rows. The first two tests call plain string functions that
 * return an empty string when they have no query to offer. The fixture tests share one request and
 * one current query, and vary the model's proposal, the rows or today's year to reach different
 * outcomes. Such an outcome is a query paired with a reason, so a test can tell which branch
 * produced it.
 */
#include "backend/webanswer/compact_followup_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "backend/common/json.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

TEST(CompactUnqualifiedTargetFollowupQuery, TargetPhraseAndMissingDateWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"When is the Acme Corp annual filing deadline?", "Acme Corp annual filing deadline"},
      {"When is the \"Acme Corp\" filing due date?", "Acme Corp filing due date"},
      // A date word the phrase already holds is not repeated; one used twice comes once.
      {"When is the Acme DUE date?", "Acme DUE date"},
      {"Acme filing deadline and the deadline extension date", "extension deadline date"},
      // Only the request's date phrases count: "deadlines" and "what time" add nothing.
      {"What are the Acme Corp filing deadlines?", "Acme Corp filing"},
      {"What time does the Acme store open?", "Acme store"},
      {"", ""},
      {"   ", ""},
  };
  // Streaming the request into the failure message tells which pair broke, since one source
  // position serves the whole table.
  for (const auto& [request, query] : cases) {
    EXPECT_EQ(compact_unqualified_target_followup_query(request), query) << request;
  }
  // A phrase beyond 300 characters is cut, and the date words behind it with it.
  std::string long_request = "When is the deadline for";
  for (int i = 0; i < 40; ++i) long_request += " Zyxwabc" + std::to_string(i);
  // The forty words add up to 389 characters once the leading blank is gone: ten of 9 and thirty
  // of 10, less one. The limit therefore falls inside the phrase, before "deadline" could be
  // appended.
  const std::string cut = compact_unqualified_target_followup_query(long_request);
  EXPECT_EQ(cut.size(), 300u);
  EXPECT_TRUE(cut.starts_with("Zyxwabc0 Zyxwabc1 ")) << cut;
  EXPECT_EQ(cut.find("deadline"), std::string::npos) << cut;
}

TEST(EmptySearchTargetRetryQuery, DiffersAndKeepsTheTarget) {
  const std::string user = "When is the Acme Corp annual filing deadline?";
  // The failed query lacks "annual" and adds 2099, so the target phrase taken from the request is
  // a different search and is worth returning.
  EXPECT_EQ(empty_search_target_retry_query(user, "acme corp filing deadline 2099"),
            "Acme Corp annual filing deadline");
  // The same words in the same order make the same query: case, the comma and the colon do not
  // count as a difference, so there is nothing new to retry.
  EXPECT_EQ(empty_search_target_retry_query(user, "ACME corp, annual filing: deadline"), "");
  // Neither an empty request nor a bare greeting yields a target, and the failed query is not used
  // in its place.
  EXPECT_EQ(empty_search_target_retry_query("", "anything"), "");
  EXPECT_EQ(empty_search_target_retry_query("hi", "hello"), "");
}

// An empty url makes a row without a host. Such a row cannot serve as the second site that
// confirms a year.
Json row(const std::string& url, const std::string& title, const std::string& text) {
  return Json{{"url", url}, {"title", title}, {"text", text}};
}

class GroundedFollowup : public ::testing::Test {
 protected:
  const std::string user_ = "When is the Acme Corp annual filing deadline?";
  const std::string current_ = "Acme Corp annual filing deadline";
  // Rows of three sites: 2024, 2020 and 2090 named by two sites each, 2023 by one site
  // only (twice) and by a row without a host.
  const Json rows_ = Json::array({
      row("https://www.sec.gov/a", "Acme filings 2020", "Due March 31, 2024."),
      row("https://news.example.com/b", "Acme 2024 deadline", "Rules from 2020; next 2090."),
      row("https://acme.example.org/c", "", "2090 plan; 2023 report 2023"),
      row("http://acme.example.org/d", "2023", ""),
      row("", "No host 2023", "2023"),
      "not a row",
  });
  // One year short of 2090, so 2090 is still in the future although two sites name it, and 2024 is
  // the latest usable year.
  const LocalTime today_{.year = 2089};
};

// A proposal that keeps the target and adds two words, "Delaware" and "SEC", is used as it stands.
// With "Delaware" alone it gets the corroborated year as well. An empty proposal, or one that
// loses the target, is dropped and the year goes onto the current query, whose closing punctuation
// is removed first.
TEST_F(GroundedFollowup, ReasonsAndQueries) {
  const struct {
    std::string name, user, current, proposed;
    // Query and reason are compared together, so the right query reached through the wrong branch
    // still fails. In the last case the current query already ends in 2024, so appending that year
    // would change nothing and the query comes back empty.
    CompactFollowupQuery expected;
  } cases[] = {
      {"model query kept",
       user_,
       current_,
       "Acme Corp annual filing deadline Delaware SEC",
       {"Acme Corp annual filing deadline Delaware SEC", "model_target_preserving_specificity"}},
      {"wrapping quotes removed",
       user_,
       current_,
       "\u201CAcme Corp annual filing deadline Delaware SEC\u201D",
       {"Acme Corp annual filing deadline Delaware SEC",
        "model_target_preserving_specificity_outer_quotes_removed"}},
      {"request quotes",
       "When is the \"Acme Corp\" annual filing deadline?",
       current_,
       "\"Acme Corp annual filing deadline Delaware SEC\"",
       {"\"Acme Corp annual filing deadline Delaware SEC\"",
        "model_target_preserving_explicit_quote_syntax"}},
      {"current query quotes",
       user_,
       "\"Acme Corp\" annual filing deadline",
       " \"Acme Corp annual filing deadline Delaware SEC\" ",
       {"\"Acme Corp annual filing deadline Delaware SEC\"",
        "model_target_preserving_explicit_quote_syntax"}},
      {"no target terms", "hi", "hello there", "hello there", {"", "missing_target_contract"}},
      {"one new word repaired with the year",
       user_,
       current_,
       "Acme Corp annual filing deadline Delaware",
       {"Acme Corp annual filing deadline Delaware 2024",
        "independent_evidence_year_specificity_repair"}},
      {"empty proposal builds on the current query",
       user_,
       current_ + " ?.! ",
       "",
       {"Acme Corp annual filing deadline 2024", "independent_evidence_year_specificity_repair"}},
      {"proposal without the target builds on the current query",
       user_,
       current_,
       "SEC deadline calendar",
       {"Acme Corp annual filing deadline 2024", "independent_evidence_year_specificity_repair"}},
      {"year already there",
       user_,
       current_ + " 2024",
       "",
       {"", "grounded_year_query_failed_target_contract"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        evidence_grounded_compact_followup_query(c.user, c.current, c.proposed, rows_, today_),
        c.expected)
        << c.name;
  }
}

TEST_F(GroundedFollowup, YearsMustBeCorroboratedAndNotInTheFuture) {
  // The empty proposal rules out the model's own query, which leaves the outcome to the rows and
  // the year passed in.
  auto year_query = [&](const Json& rows, int year) {
    return evidence_grounded_compact_followup_query(user_, current_, "", rows,
                                                    LocalTime{.year = year});
  };
  const CompactFollowupQuery none{"", "no_independently_corroborated_nonfuture_year"};
  // The latest corroborated year up to today's.
  EXPECT_EQ(year_query(rows_, 2089).query, current_ + " 2024");
  EXPECT_EQ(year_query(rows_, 2090).query, current_ + " 2090");  // the current year counts
  // 2024 and 2090 now lie ahead, and 2023 has just one site with a host behind it, so the choice
  // falls back to 2020.
  EXPECT_EQ(year_query(rows_, 2023).query, current_ + " 2020");
  // The earliest year in the rows is 2020, so with today in 2019 none is left and the reason says
  // so.
  EXPECT_EQ(year_query(rows_, 2019), none);
  // One site naming a year twice, in two rows, does not corroborate it.
  const Json same_site = Json::array(
      {row("https://a.example/1", "2023", "2023"), row("https://www.a.example/2", "", "in 2023")});
  EXPECT_EQ(year_query(same_site, 2099), none);
  // Years only as whole words; numbers outside 1900-2099 are no years.
  const Json not_years =
      Json::array({row("https://a.example/", "", "x2023 20235 1899 2100 2023x"),
                   row("https://b.example/", "", "x2023 20235 1899 2100 2023x")});
  // Both sites carry the same tokens, so a missing second site cannot be what rejects them; the
  // tokens themselves must fail.
  EXPECT_EQ(year_query(not_years, 2099), none);
  // Other decimal digits are read by their value.
  const Json other_digits = Json::array({row("https://a.example/", "", "20\u0662\u0664"),
                                         row("https://b.example/", "20\u0662\u0664", "")});
  // The last two digits are Arabic-Indic 2 and 4. The two sites agree on the value, one in its
  // text and one in its title, and the query shows the year in ASCII digits.
  EXPECT_EQ(
      year_query(other_digits, 2099),
      (CompactFollowupQuery{current_ + " 2024", "independent_evidence_year_specificity_repair"}));
  EXPECT_EQ(year_query(Json::array(), 2099), none);
  // A null value is treated like an empty list of rows and gives the same reason.
  EXPECT_EQ(year_query(Json(), 2099), none);
}

TEST_F(GroundedFollowup, WithoutTodayReadsTheClock) {
  // The override has to exist before the call, which is given no date and so takes the year from
  // the clock. In 2022 the year 2024 is still ahead, which leaves 2020.
  ScopedClockOverride clock(testing::local_time_point(2022, 6, 1, 12));
  EXPECT_EQ(evidence_grounded_compact_followup_query(user_, current_, "", rows_).query,
            current_ + " 2020");
}

}  // namespace
}  // namespace kestrane
