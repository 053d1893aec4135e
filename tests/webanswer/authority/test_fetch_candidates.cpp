/*
 * Checks which search results in a trace are chosen as pages to fetch, and in what order. A result
 * must pass gates on earlier reads and attempts, authority and matching terms; the survivors are
 * merged by page address, sorted by score and cut to a limit. The builders keep titles and
 * snippets under the test's control, so that a case can vary one condition against a result known
 * to pass. Target terms come from the request unless the trace carries a contract that sets them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/fetch_candidates.h"

namespace kestrane {
namespace {

Json result(int source, const char* url, const char* title, const char* snippet) {
  // No page_excerpt is set, so a result counts as unread until a test adds one.
  return Json{{"source_number", source}, {"url", url}, {"title", title}, {"snippet", snippet}};
}

Json trace_of(std::vector<Json> results, Json extra = Json::object()) {
  Json trace{{"searches", Json::array({Json{{"results", results}}})}};
  // The keys of extra land beside "searches" at the top level, so an extra "searches" would
  // replace the given results.
  trace.update(extra);
  return trace;
}

// Keeps the order of the candidates, so that one comparison checks both selection and ranking.
std::vector<long long> sources_of(const Json& candidates) {
  std::vector<long long> sources;
  for (const Json& c : candidates) sources.push_back(c["source_number"].get<long long>());
  return sources;
}

// Target terms card, larkfield, library; entity terms larkfield, larkfieldlibrary, library.
constexpr const char* FEES = "Larkfield Library card fees";
// Target terms apply, card, larkfield, library; entity larkfield; action apply; a date request.
constexpr const char* DEADLINE = "When is the deadline to apply for a Larkfield library card?";

TEST(FetchCandidates, RecordAndScore) {
  const Json fees =
      result(1, "https://larkfield.gov/fees#top", "Card fees at Larkfield", "Library card fees.");
  // The weights are 4 per authority point, 8 per target term, 6 per request term and 4 per entity
  // term. The request term is "card" alone, because the other two target terms are entity terms.
  const Json candidates = target_content_fetch_candidates(FEES, trace_of({fees}));
  // Authority 9, three target terms, one request term, two entity terms: 36 + 24 + 6 + 8.
  const Json expected = Json::array({Json{{"source_number", 1},
                                          {"title", "Card fees at Larkfield"},
                                          {"url", "https://larkfield.gov/fees#top"},
                                          {"authority_score", 9},
                                          {"matched_terms", {"card", "larkfield", "library"}},
                                          {"request_terms", {"card"}},
                                          {"intent_match", false},
                                          {"score", 74}}});
  // Comparing the dumped text also tells an integer 74 from a float 74.0.
  EXPECT_EQ(candidates.dump(), expected.dump());

  Json dated = fees;
  // The year in the snippet adds 4 points: 74 becomes 78.
  dated["snippet"] = "Library card fees for 2025.";
  EXPECT_EQ(target_content_fetch_candidates(FEES, trace_of({dated}))[0]["score"], 78);

  // A date request: the deadline word matches its intent (+12); the action term counts 10.
  const Json plain = result(1, "https://larkfield.gov/apply", "Apply for a Larkfield library card",
                            "Bring proof of address.");
  Json intent = plain;
  intent["snippet"] = "Bring proof of address before the deadline.";
  const Json a = target_content_fetch_candidates(DEADLINE, trace_of({plain}));
  const Json b = target_content_fetch_candidates(DEADLINE, trace_of({intent}));
  // ASSERT stops the test here, so the [0] lookups below cannot run on an empty list.
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0]["intent_match"], false);
  EXPECT_EQ(b[0]["intent_match"], true);
  EXPECT_EQ(b[0]["score"].get<long long>() - a[0]["score"].get<long long>(), 12);
  // Four target terms, three request terms (apply, card, library), one entity term and the action
  // bonus. The authority is read from the result, so this line checks the other weights: with an
  // authority of 9 the sum would be 36 + 32 + 18 + 4 + 10 = 100.
  EXPECT_EQ(a[0]["score"], 4 * a[0]["authority_score"].get<long long>() + 8 * 4 + 6 * 3 + 4 + 10);
}

TEST(FetchCandidates, SkipGates) {
  const Json good =
      result(1, "https://larkfield.gov/fees", "Card fees at Larkfield", "Library card fees.");
  // extra is merged into the trace, and kept tells whether the single result must survive.
  struct Case {
    const char* name;
    Json result;
    Json extra;
    bool kept;
  } cases[] = {
      {"a primary page on the target", good, Json::object(), true},
      {"already read",
       [&] {
         // The lambda is called on the spot and edits a copy, so good stays unchanged for the
         // cases after it.
         Json r = good;
         r["page_excerpt"] = " Page text ";
         return r;
       }(),
       Json::object(), false},
      {"a blank excerpt is no read",
       [&] {
         Json r = good;
         r["page_excerpt"] = " \n";
         return r;
       }(),
       Json::object(), true},
      {"no URL",
       [&] {
         Json r = good;
         r.erase("url");
         return r;
       }(),
       Json::object(), false},
      {"attempted as text", good,
       Json{{"target_content_fetches", Json::array({Json{{"source_number", "1"}}})}}, false},
      {"attempted as a number", good,
       Json{{"target_content_fetches", Json::array({Json{{"source_number", 1}}})}}, false},
      {"a superscript digit is no source", good,
       Json{{"target_content_fetches", Json::array({Json{{"source_number", "\u00b9"}}})}}, true},
      {"a float is no source", good,
       Json{{"target_content_fetches", Json::array({Json{{"source_number", 1.0}}, 1})}}, true},
      {"a number beyond 64 bits is no source", good,
       Json{{"target_content_fetches",
             Json::array({Json{{"source_number", "18446744073709551617"}}})}},
       true},
      {"not primary",
       result(1, "https://news.example/larkfield", "Larkfield library card fees", "Card fees."),
       Json::object(), false},
      {"one target term", result(1, "https://larkfield.gov/x", "Larkfield", "Opening hours."),
       Json::object(), false},
      {"no request term",
       result(1, "https://larkfield.gov/x", "Larkfield Library", "Opening hours."), Json::object(),
       false},
  };
  // The number beyond 64 bits is 2^64 + 1: a parser that wrapped around would read it as 1 and
  // wrongly take source 1 as attempted. In the float case the bare 1 in the list is no fetch
  // record either, so the page stays.
  for (const auto& c : cases) {
    const Json candidates = target_content_fetch_candidates(FEES, trace_of({c.result}, c.extra));
    EXPECT_EQ(candidates.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(FetchCandidates, EntityAndIntentGates) {
  // The contract's target terms: none of them an entity term of the request.
  const char* request = "Who runs the Northern Valley Water Authority now?";
  // The contract's terms replace those of the request, which separates matching the target from
  // naming the organisation.
  const Json contract{{"target_contract", Json{{"target_terms", {"board", "member", "schedule"}}}}};
  // The initialism site scores 6 and needs an entity term in its context (its title names
  // the organisation, as the initialism rule demands); a government site scoring 8 passes
  // without one.
  const Json initialism = result(1, "https://nvwa.org/board", "Northern Valley Water Authority",
                                 "Board member schedule.");
  const Json government =
      result(3, "https://www.state.gov/board", "Board", "Board member schedule.");
  const Json candidates =
      target_content_fetch_candidates(request, trace_of({initialism, government}, contract));
  // Authority alone does not set the order: the page scoring 6 precedes the one scoring 8.
  ASSERT_EQ(sources_of(candidates), (std::vector<long long>{1, 3}));
  EXPECT_EQ(candidates[0]["authority_score"], 6);
  EXPECT_EQ(candidates[1]["authority_score"], 8);

  // Fewer than two target terms pass only with an entity term and a date intent match or a
  // current-news review in the trace.
  const Json thin = result(1, "https://larkfield.gov/x", "Larkfield", "Opening hours.");
  // The review must be nested under "parsed", as a synthesis whose intent is a current news
  // overview.
  const Json news{
      {"result_reviews",
       Json::array({Json{{"parsed", Json{{"answer_shape", "synthesis"},
                                         {"synthesis_intent", "current_news_overview"}}}}})}};
  EXPECT_TRUE(target_content_fetch_candidates(FEES, trace_of({thin})).empty());
  EXPECT_EQ(target_content_fetch_candidates(FEES, trace_of({thin}, news)).size(), 1u);
  Json dated = thin;
  // A written date is an intent match too, without the word "deadline". The same page without it
  // fails below.
  dated["snippet"] = "Opening on March 3.";
  EXPECT_EQ(target_content_fetch_candidates(DEADLINE, trace_of({dated})).size(), 1u);
  EXPECT_TRUE(target_content_fetch_candidates(DEADLINE, trace_of({thin})).empty());
}

TEST(FetchCandidates, PagesOrderAndLimits) {
  const auto page = [](int source, const char* url) {
    // Title and snippet are the same for all pages, so scores tie and just the address and the
    // source number decide.
    return result(source, url, "Card fees at Larkfield", "Library card fees.");
  };
  // One page under three addresses: the first that becomes a candidate wins.
  Json read = page(1, "https://larkfield.gov/fees");
  read["page_excerpt"] = "Already read.";
  // Source 1 is already read and never becomes a candidate, so it does not claim the address.
  // Source 2 takes it, since trailing slashes and the fragment are ignored, and source 3 is then a
  // repeat.
  const Json same = target_content_fetch_candidates(
      FEES,
      trace_of({read, page(2, "https://larkfield.gov/fees//#a"),
                page(3, "https://larkfield.gov/fees#b"), page(4, "https://larkfield.gov/other")}),
      8);
  EXPECT_EQ(sources_of(same), (std::vector<long long>{2, 4}));
  // Results are walked by source number: of one page met as 6 and then as 2, 2 stays.
  EXPECT_EQ(
      sources_of(target_content_fetch_candidates(
          FEES,
          trace_of({page(6, "https://larkfield.gov/fees"), page(2, "https://larkfield.gov/fees/")}),
          8)),
      (std::vector<long long>{2}));

  // Equal scores go by source number, whatever the order in the trace.
  const Json trace =
      trace_of({page(9, "https://larkfield.gov/a"), page(3, "https://larkfield.gov/b"),
                page(5, "https://larkfield.gov/c")});
  EXPECT_EQ(sources_of(target_content_fetch_candidates(FEES, trace, 8)),
            (std::vector<long long>{3, 5, 9}));
  EXPECT_EQ(sources_of(target_content_fetch_candidates(FEES, trace)),
            (std::vector<long long>{3, 5, 9}));
  // The limit applies after sorting: source 9 stands first in the trace but is the one cut.
  EXPECT_EQ(sources_of(target_content_fetch_candidates(FEES, trace, 2)),
            (std::vector<long long>{3, 5}));
  EXPECT_TRUE(target_content_fetch_candidates(FEES, trace, 0).empty());
  EXPECT_TRUE(target_content_fetch_candidates(FEES, trace, -1).empty());
  // A higher score comes first.
  Json better = page(7, "https://larkfield.gov/d");
  // The year's 4 points put source 7 ahead of source 3, which would win a tie.
  better["snippet"] = "Library card fees for 2025.";
  EXPECT_EQ(sources_of(target_content_fetch_candidates(
                FEES, trace_of({page(3, "https://larkfield.gov/b"), better}))),
            (std::vector<long long>{7, 3}));

  // Too few target terms: nothing, whatever the trace holds.
  EXPECT_TRUE(target_content_fetch_candidates("Larkfield fees", trace).empty());
  // Two target terms are enough for a current-status request.
  const Json contract{{"target_contract", Json{{"target_terms", {"card", "library"}}}}};
  // The contract leaves two target terms where the request alone gives three, and that is too few
  // for an ordinary request. Below, "right now" makes the same page and contract pass.
  EXPECT_TRUE(target_content_fetch_candidates(
                  FEES, trace_of({page(1, "https://larkfield.gov/a")}, contract))
                  .empty());
  EXPECT_EQ(
      target_content_fetch_candidates("Larkfield card fees right now",
                                      trace_of({page(1, "https://larkfield.gov/a")}, contract))
          .size(),
      1u);
}

TEST(FetchCandidates, MalformedTracesGiveNothing) {
  // Wrong types at each level: the trace itself, "searches", a single search, its "results" and
  // the fetch list. FEES has enough target terms, so the empty answer comes from the trace, and an
  // exception would fail the test.
  for (const Json& trace : {Json(), Json::array(), Json("x"), Json{{"searches", 3}},
                            Json{{"searches", Json::array({Json{{"results", "x"}}, 4})}},
                            Json{{"target_content_fetches", "x"}}}) {
    EXPECT_TRUE(target_content_fetch_candidates(FEES, trace).empty()) << trace.dump();
  }
}

}  // namespace
}  // namespace kestrane
