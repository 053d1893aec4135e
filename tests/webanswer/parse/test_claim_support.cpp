/*
 * Checks how loosely shaped claims, issues and source lists from a review are brought into one
 * fixed form, and how they are matched with the search trace. Claims are normalised first, then
 * their status is weighed against the roles and authority of their sources. Source numbers are
 * gathered from the review and its claims, filtered by the trace, and finally turned into hosts.
 * Malformed input is expected to be dropped or to give an empty result rather than an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

using Numbers = std::vector<long long>;
using Hosts = std::vector<std::string>;

// Builds one entry in the normalised form, so expected values can be compared with the result as
// text.
Json claim(const char* text, Json sources, const char* status) {
  return Json{{"claim", text}, {"sources", std::move(sources)}, {"status", status}};
}

// Puts the results into one good search and adds two malformed ones, a plain string and a map
// whose results are not a list. Each test that uses this trace therefore also checks that such
// searches are passed over.
Json trace_with(std::initializer_list<Json> results) {
  Json list = Json::array();
  for (const Json& result : results) list.push_back(result);
  return Json{
      {"searches", Json::array({Json{{"results", list}}, "not a map", Json{{"results", "none"}}})}};
}

TEST(ClaimSupport, NormalisesMapAndListForms) {
  // In the map form the key supplies the claim when the entry has none of its own, and "[2]"
  // written as text is read as a list. The keys source and support_status work as substitutes in
  // the list form, whereas the map form ignores source, so its 4 is lost. A status outside the
  // known labels becomes "unknown". Blank claims and entries without a claim are dropped, while
  // the number 7 is kept as text.
  struct Case {
    Json value;
    Json expected;
  } cases[] = {
      {Json{{"Opens in May", {1, 3}}}, Json::array({claim("Opens in May", {1, 3}, "unknown")})},
      {Json{{"Key claim", Json{{"claim", ""}, {"sources", "[2]"}, {"status", "Confirmed"}}}},
       Json::array({claim("Key claim", {2}, "confirmed")})},
      {Json::array({"  plain claim "}),
       Json::array({claim("plain claim", Json::array(), "unknown")})},
      {Json::array({Json{{"claim", "c"}, {"source", 4}, {"support_status", "Reported"}}}),
       Json::array({claim("c", {4}, "reported")})},
      {Json{{"c", Json{{"source", 4}, {"status", "rumour"}}}},
       Json::array({claim("c", Json::array(), "unknown")})},
      {Json::array({"   ", Json{{"sources", {1}}}, 7}),
       Json::array({claim("7", Json::array(), "unknown")})},
      {"a claim", Json::array()},
      {Json(), Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_claim_support(c.value).dump(), c.expected.dump()) << c.value.dump();
  }
}

TEST(ClaimSupport, ClipsAndBoundsClaims) {
  Json many = Json::array();
  for (int i = 0; i < 15; ++i) many.push_back("claim " + std::to_string(i));
  many.insert(many.begin(), "   ");  // dropped, takes no place
  const Json claims = normalized_claim_support(many);
  // Sixteen entries go in, one of them blank. Twelve come out and the last is "claim 11", so the
  // limit counts kept claims rather than input positions.
  ASSERT_EQ(claims.size(), 12u);
  EXPECT_EQ(claims[0]["claim"], "claim 0");
  EXPECT_EQ(claims[11]["claim"], "claim 11");

  // The limit covers the claim's own text: 500 of 600 characters stay, and the suffix naming the
  // 100 cut ones is added on top.
  const Json long_claim = normalized_claim_support(Json::array({std::string(600, 'c')}));
  EXPECT_EQ(long_claim[0]["claim"], std::string(500, 'c') + " ... [truncated 100 chars]");
}

TEST(ClaimSupport, PresentationStatus) {
  SourceRoleMap roles;
  roles.set(1, "primary_record");
  roles.set(2, "direct_statement");
  roles.set(3, "established_reporting");
  roles.set(4, "established_reporting");
  roles.set(5, "unknown");
  // A confirmed claim keeps its status with one primary record, one direct statement or two
  // different established reports; otherwise it falls to "reported". Listing source 3 twice still
  // counts as one report, and source 9 has no role at all. Other statuses are not raised by a
  // strong source: "reported" with source 1 stays "reported".
  struct Case {
    Json status;
    Numbers sources;
    const char* expected;
  } cases[] = {
      {"reported", {1}, "reported"},   {"Speculative", {1}, "speculative"},
      {"bogus", {1}, "unknown"},       {"confirmed", {1}, "confirmed"},
      {"confirmed", {2}, "confirmed"}, {"confirmed", {3, 4}, "confirmed"},
      {"confirmed", {3}, "reported"},  {"confirmed", {3, 3}, "reported"},
      {"confirmed", {}, "reported"},   {"confirmed", {5}, "reported"},
      {"confirmed", {9}, "reported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(synthesis_claim_presentation_status("q", c.status, c.sources, roles), c.expected)
        << c.status.dump();
  }

  const Json trace =
      trace_with({Json{{"source_number", 5}, {"url", "https://gov.example/x"}, {"title", "T"}}});
  // Source 5 has the role "unknown", so only the score of its URL can keep the claim confirmed.
  const AuthorityScorer scorer = [](std::string_view, std::string_view url, std::string_view) {
    return url == "https://gov.example/x" ? 6 : 2;
  };
  EXPECT_EQ(synthesis_claim_presentation_status("q", "confirmed", {5}, roles, trace, scorer),
            "confirmed");
  // The scorer is the same, but without a trace number 5 leads to no URL, and the claim falls back
  // to "reported".
  EXPECT_EQ(synthesis_claim_presentation_status("q", "confirmed", {5}, roles, Json(), scorer),
            "reported");
  // Without a scorer the request's own authority score decides.
  const Json own_site = trace_with(
      {Json{{"source_number", 5}, {"url", "https://larkfield.gov/hours"}, {"title", "Hours"}}});
  // Here the request and the host share the name Larkfield; the same request with the gov.example
  // page in the call below is not enough.
  EXPECT_EQ(synthesis_claim_presentation_status("When does Larkfield open?", "confirmed", {5},
                                                roles, own_site),
            "confirmed");
  EXPECT_EQ(synthesis_claim_presentation_status("When does Larkfield open?", "confirmed", {5},
                                                roles, trace),
            "reported");
}

TEST(SupportingSources, FiltersByTraceAndAddsSynthesisClaims) {
  const Json single = {{"supporting_sources", {3, 1, 3}}};
  // Duplicates go and the order of first mention stays, so {3, 1, 3} becomes {3, 1}.
  EXPECT_EQ(review_supporting_sources(single), (Numbers{3, 1}));
  const Json trace = trace_with({Json{{"source_number", 1}, {"url", "https://www.A.example/x"}},
                                 Json{{"source_number", 2}, {"url", "https://b.example:8080/"}},
                                 Json{{"source_number", 4}}});
  // The trace knows sources 1, 2 and 4, which removes 3.
  EXPECT_EQ(review_supporting_sources(single, trace), (Numbers{1}));
  // An empty trace is not the same as leaving the argument out: it knows no source, so everything
  // is filtered away.
  EXPECT_EQ(review_supporting_sources(single, Json::object()), Numbers{});

  Json synthesis = {
      {"answer_shape", "synthesis"},
      {"supporting_sources", {2}},
      {"claim_support", Json::array({claim("a", {2, 4}, "confirmed"), claim("b", {5}, "unknown"),
                                     claim("c", {6}, "speculative")})}};
  // Source 2 comes from the review's own list, 4 from the confirmed claim and 6 from the
  // speculative one. Source 5 stays out because its claim has the status "unknown".
  EXPECT_EQ(review_supporting_sources(synthesis), (Numbers{2, 4, 6}));
  // Source 4 passes although its trace entry has no URL; the number alone is enough here.
  EXPECT_EQ(review_supporting_sources(synthesis, trace), (Numbers{2, 4}));
  Json as_single = synthesis;
  // Claims add sources only for a synthesis; with another shape the review's own list stands
  // alone.
  as_single["answer_shape"] = "single_fact";
  EXPECT_EQ(review_supporting_sources(as_single), (Numbers{2}));

  const LabelSet confirmed_only{"confirmed"};
  const LabelSet none;
  EXPECT_EQ(review_claim_support_sources(synthesis, &confirmed_only), (Numbers{2, 4}));
  // An empty label set does not mean that nothing matches. It gives the sources of claims a and c
  // and still leaves out 5, whose status is "unknown".
  EXPECT_EQ(review_claim_support_sources(synthesis, &none), (Numbers{2, 4, 6}));
}

TEST(SupportingSources, Hosts) {
  const Json trace =
      trace_with({Json{{"source_number", 1}, {"url", "https://www.A.example/x"}},
                  Json{{"source_number", 2}, {"url", "https://user@b.example:8080/"}},
                  Json{{"source_number", 3}}});
  const Json review = {{"supporting_sources", {1, 2, 3}}};
  EXPECT_EQ(review_supporting_source_hosts(review, trace), (Hosts{"a.example", "b.example"}));
  EXPECT_EQ(review_supporting_source_hosts(review), Hosts{});
  EXPECT_EQ(review_supporting_source_hosts(review, Json::object()), Hosts{});

  Json stored = review;
  // Stored hosts win over those from the trace. Three spellings shrink to one host after
  // normalisation, and the empty entry is skipped.
  stored["supporting_source_hosts"] = {"WWW.News.example", "news.example",
                                       "https://www.news.example/a", ""};
  EXPECT_EQ(review_supporting_source_hosts(stored, trace), Hosts{"news.example"});
  // A list with nothing usable in it counts as absent, so the hosts come from the trace again.
  stored["supporting_source_hosts"] = {"", nullptr};
  EXPECT_EQ(review_supporting_source_hosts(stored, trace), (Hosts{"a.example", "b.example"}));
  // A bare string is not accepted as a list, even though it names a valid host.
  stored["supporting_source_hosts"] = "news.example";
  EXPECT_EQ(review_supporting_source_hosts(stored, trace), (Hosts{"a.example", "b.example"}));
}

TEST(ClaimIssues, Normalises) {
  // An issue may lack its claim or its problem, but not both: the empty object is dropped. An
  // empty claim gives way to text, and a problem of 0 to reason, while status fills in when
  // nothing else tells the problem. From a map only the value is used. The number 3 becomes text,
  // whereas false is dropped.
  struct Case {
    Json value;
    Json expected;
  } cases[] = {
      {"  unsupported date ", Json::array({Json{{"claim", "unsupported date"}, {"problem", ""}}})},
      {"   ", Json::array()},
      {Json(), Json::array()},
      {Json::array(), Json::array()},
      {Json::array({Json{{"status", "unknown"}}, Json::object()}),
       Json::array({Json{{"claim", ""}, {"problem", "unknown"}}})},
      {Json{{"the key is lost", "value claim"}},
       Json::array({Json{{"claim", "value claim"}, {"problem", ""}}})},
      {Json::array({Json{{"claim", ""}, {"text", "t"}, {"problem", 0}, {"reason", "r"}}}),
       Json::array({Json{{"claim", "t"}, {"problem", "r"}}})},
      {Json::array({3, false}), Json::array({Json{{"claim", "3"}, {"problem", ""}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_claim_issues(c.value).dump(), c.expected.dump()) << c.value.dump();
  }
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("issue " + std::to_string(i));
  const Json issues = normalized_claim_issues(twenty);
  // Issues share the limit of twelve with claims, and the first ones are kept.
  ASSERT_EQ(issues.size(), 12u);
  EXPECT_EQ(issues[11]["claim"], "issue 11");
  const Json clipped =
      normalized_claim_issues(Json::array({Json{{"problem", std::string(300, 'p')}}}));
  // Problems are cut at 220 characters, so 300 leave 80 to report.
  EXPECT_EQ(clipped[0]["problem"], std::string(220, 'p') + " ... [truncated 80 chars]");
}

TEST(CanonicalHost, Forms) {
  struct Case {
    Json value;
    const char* expected;
  } cases[] = {
      {"https://WWW.Example.COM:443/path", "example.com"},
      {"http://user:pw@sub.example.org/", "sub.example.org"},
      {" www.Example.com/page ", "example.com"},
      {"example.com", "example.com"},
      {"ftp://files.example.net", "files.example.net"},
      {"https://", ""},
      {Json(), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_search_host(c.value), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace kestrane
