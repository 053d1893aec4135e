/*
 * Checks how the roles a review gives its sources are normalised, lowered and looked up. A list or
 * map of records becomes a list sorted by source number. A strong role is lowered when the page's
 * own words mark it as opinion or second-hand, and the role map applies this when a trace is
 * given. The tests share two builders and no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/source_roles.h"

namespace kestrane {
namespace {

// Writes source before role; the table compares dumps, so this key order is part of the expected
// result.
Json roles(std::initializer_list<std::pair<int, const char*>> pairs) {
  Json out = Json::array();
  for (const auto& [source, role] : pairs) out.push_back(Json{{"source", source}, {"role", role}});
  return out;
}

Json trace_with(std::initializer_list<Json> results) {
  Json list = Json::array();
  for (const Json& result : results) list.push_back(result);
  return Json{{"searches", Json::array({Json{{"results", list}}})}};
}

// One role per source comes out, sorted by number, and the later record wins: source 1 as
// primary_record and then derivative_roundup ends as derivative_roundup. Labels outside the set
// become unknown. A record may name several sources, as "[1], [2]" does. The limit of eight
// applies before sorting, so a list from 9 down to 1 loses 1.
TEST(SourceRoles, NormalisesListAndMapForms) {
  struct Case {
    Json value;
    Json expected;
  } cases[] = {
      {Json::array({Json{{"source", 2}, {"role", "Established Reporting"}},
                    Json{{"source", 1}, {"role", "primary-record"}}}),
       roles({{1, "primary_record"}, {2, "established_reporting"}})},
      {Json{{"3", "opinion"}, {"4", Json{{"role", "direct statement"}}}},
       roles({{3, "unknown"}, {4, "direct_statement"}})},
      {Json::array({Json{{"source", "[1], [2]"}, {"role", "opinion analysis"}}}),
       roles({{1, "opinion_analysis"}, {2, "opinion_analysis"}})},
      {Json::array({Json{{"sources", {5, 6}}, {"classification", "Primary Record"}}}),
       roles({{5, "primary_record"}, {6, "primary_record"}})},
      {Json::array({Json{{"source", 0}, {"number", 7}, {"role", "unknown"}}}),
       roles({{7, "unknown"}})},
      {Json::array({Json{{"source", 1}, {"role", "primary_record"}},
                    Json{{"source", 1}, {"role", "derivative_roundup"}}}),
       roles({{1, "derivative_roundup"}})},
      {Json::array({Json{{"source", Json::array({9, 8, 7, 6, 5, 4, 3, 2, 1})}, {"role", "x"}}}),
       roles({{2, "unknown"},
              {3, "unknown"},
              {4, "unknown"},
              {5, "unknown"},
              {6, "unknown"},
              {7, "unknown"},
              {8, "unknown"},
              {9, "unknown"}})},
      // A single record given as a map is the map form: its keys carry no digits.
      {Json{{"source", 1}, {"role", "primary_record"}}, Json::array()},
      // The map form reads a record's own source before the outer key.
      {Json{{"x", Json{{"source_number", 4}, {"source_role", "direct_statement"}}}},
       roles({{4, "direct_statement"}})},
      {Json{{"x", Json{{"number", 4}, {"role", "direct_statement"}}}}, Json::array()},
      {Json::array({"1", 2, Json()}), Json::array()},
      {"1: primary", Json::array()},
      {3, Json::array()},
      {Json(), Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_source_roles(c.value).dump(), c.expected.dump()) << c.value.dump();
  }
}

// Words are matched whole and without regard to case: "prediction" lowers the role, "predictions"
// does not. A role that is not strong, such as generic_background, stays as it is. Values that are
// not text are still read, as the list holding "newsletter" shows.
TEST(SourceRoles, DemotesStrongRolesOnWeakPages) {
  struct Case {
    const char* role;
    // A null or empty result gives no words to judge by, so the role stands.
    Json result;
    const char* expected;
  } cases[] = {
      {"established_reporting", Json{{"title", "Market outlook: what to expect"}},
       "opinion_analysis"},
      {"primary_record", Json{{"url", "https://en.wikipedia.org/wiki/X"}}, "derivative_roundup"},
      {"direct_statement", Json{{"title", "Fan site rumours"}}, "derivative_roundup"},
      {"direct_statement", Json{{"snippet", "RUMORED deal"}}, "derivative_roundup"},
      {"direct_statement", Json{{"page_excerpt", "our prediction"}}, "opinion_analysis"},
      {"direct_statement", Json{{"title", "Highlights"}}, "derivative_roundup"},
      {"direct_statement", Json{{"title", "forecasting and predictions"}}, "direct_statement"},
      {"generic_background", Json{{"title", "forecast"}}, "generic_background"},
      {"primary_record", Json(), "primary_record"},
      {"primary_record", Json::object(), "primary_record"},
      {"primary_record", Json{{"title", 42}, {"snippet", Json::array({"newsletter"})}},
       "derivative_roundup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deterministic_current_news_source_role(c.role, c.result), c.expected)
        << c.role << " " << c.result.dump();
  }
}

TEST(SourceRoles, RoleMapWithAndWithoutTrace) {
  const Json review = {
      {"source_roles", Json::array({Json{{"source", 3}, {"role", "primary_record"}},
                                    Json{{"source", "1"}, {"role", "Established Reporting"}},
                                    "junk", Json{{"source", 9}, {"role", "unknown"}}})}};
  // Without a trace the map keeps the review's order, 3, 1, 9, rather than sorting, and skips the
  // entry that is not a record.
  const SourceRoleMap without = source_role_map(review);
  using Entries = std::vector<std::pair<long long, std::string>>;
  EXPECT_EQ(without.entries(),
            (Entries{{3, "primary_record"}, {1, "established_reporting"}, {9, "unknown"}}));

  const Json trace = trace_with({Json{{"source_number", 1}, {"title", "Highlights of the week"}},
                                 Json{{"source_number", 3}, {"title", "Filing"}}});
  // The trace drops source 9, which it does not list, and lowers source 1 for its Highlights
  // title. Its own order, 1 then 3, does not change the map's.
  const SourceRoleMap with = source_role_map(review, trace);
  EXPECT_EQ(with.entries(), (Entries{{3, "primary_record"}, {1, "derivative_roundup"}}));
  ASSERT_NE(with.find(1), nullptr);
  EXPECT_EQ(with.find(9), nullptr);

  // An empty object is still a trace, one that lists no source, so the map comes out empty.
  EXPECT_TRUE(source_role_map(review, Json::object()).empty());
  EXPECT_TRUE(source_role_map(Json{{"source_roles", "3"}}).empty());
}

}  // namespace
}  // namespace kestrane
