/*
 * Tests when a statement from a primary source may stand as the answer, and when primary sources
 * contradict each other. Acceptance needs a request that allows the rescue, an anchor review that
 * holds up, and no conflict between the sources. The conflict test reviews the sources one by one,
 * reduces each review to a signature of values or names, and compares signatures of the same kind.
 * The trace is both input and output: a conflict is recorded in it under
 * primary_target_anchor_conflict, so the order of calls on one trace matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_review.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/target_contract.h"

namespace kestrane {
namespace {

// DEADLINE leads to signatures made of dates; WHO leads to names, unless the answer states an
// amount.
const std::string DEADLINE = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string WHO = "Who is the current Harrowgate harbourmaster?";

// Every host scores as a primary source for these requests (the council's own site).
Json result(long long source, const std::string& host, const std::string& snippet,
            const std::string& title = "Harrowgate paddleboard licence renewal") {
  return {{"source_number", source},
          {"title", title},
          {"url", "https://" + host + "/paddleboard-licence"},
          {"snippet", snippet}};
}

// The sentence repeats the words of DEADLINE, so each source can anchor the request alone. The
// when text may hold two dates, which gives a signature with two values.
Json deadline_result(long long source, const std::string& host, const std::string& when) {
  return result(source, host,
                "The Harrowgate paddleboard licence renewal deadline is " + when + ".");
}

// The order of the vector becomes the trace order, and conflict records list their sources in that
// order.
Json trace_of(const std::vector<Json>& results) {
  return {
      {"searches", {{{"query", "Harrowgate paddleboard licence renewal"}, {"results", results}}}}};
}

// Replaces the default title, which is about licences, with one that fits WHO.
Json holder(long long source, const std::string& host, const std::string& name) {
  return result(source, host, name + " is the current Harrowgate harbourmaster.",
                "Harrowgate harbourmaster");
}

TEST(PrimaryAnchor, RescueNeedsANameADateOrAWhoNow) {
  EXPECT_TRUE(target_allows_primary_anchor_rescue(DEADLINE, Json()));
  EXPECT_TRUE(target_allows_primary_anchor_rescue("when does the pool open", Json()));
  EXPECT_TRUE(target_allows_primary_anchor_rescue("who is the current harbourmaster", Json()));
  const std::string fee = "how much is the adult passport renewal application fee";
  EXPECT_FALSE(target_allows_primary_anchor_rescue(fee, Json()));
  // A primary source anchors the fee, but the request allows no rescue.
  Json trace = trace_of({{{"source_number", 1},
                          {"title", "Passport renewal fees for adults"},
                          {"url", "https://passports.agency.gov/renewal-fees"},
                          {"snippet", "The adult passport renewal application fee is $130."}}});
  // Shows that an anchor does exist, so the refusal on the next line comes from the request and
  // not from weak evidence.
  EXPECT_TRUE(target_candidate_anchor_review(fee, trace, true));
  EXPECT_FALSE(accepted_primary_target_anchor_review(fee, trace));
}

// The signatures are {march 5} and {april 1, march 5}. The second contains the first, so the extra
// date is no contradiction.
TEST(PrimaryAnchor, AcceptedWhenPrimarySourcesAgree) {
  Json trace = trace_of({deadline_result(1, "www.harrowgate.gov.uk", "March 5"),
                         deadline_result(2, "licensing.harrowgate.gov.uk", "March 5 or April 1")});
  const std::optional<Json> accepted = accepted_primary_target_anchor_review(DEADLINE, trace);
  ASSERT_TRUE(accepted);
  // The accepted review cites the first source alone, although the second agrees with it.
  EXPECT_EQ((*accepted)["supporting_sources"], Json::array({1}));
  EXPECT_EQ((*accepted)["source_authority"], "primary");
  // Acceptance leaves neither a conflict record nor a target contract behind in the trace.
  EXPECT_FALSE(trace.contains("primary_target_anchor_conflict"));
  EXPECT_FALSE(trace.contains("target_contract"));
}

// In the second case both signatures contain 2026 and still conflict, so one shared value is not
// enough. Neither set contains the other, unlike the pair that is accepted above.
TEST(PrimaryAnchor, ValueConflict) {
  // Sources are named in trace order, whatever their numbers; two-value signatures stay lists.
  struct Case {
    // The pair 5, 2 would come out as 2, 5 if the record sorted its sources.
    long long first, second;
    std::string first_date, second_date, record;
  } cases[] = {
      {1, 2, "March 5", "April 1",
       R"({"status": "incompatible_viable_primary_spans", "sources": [1, 2], )"
       R"("signature_kind": "value", "signatures": [["march 5"], ["april 1"]]})"},
      {5, 2, "March 5, 2026", "April 1, 2026",
       R"({"status": "incompatible_viable_primary_spans", "sources": [5, 2], )"
       R"("signature_kind": "value", "signatures": [["2026", "march 5"], ["2026", "april 1"]]})"},
  };
  for (const Case& c : cases) {
    Json trace =
        trace_of({deadline_result(c.first, "www.harrowgate.gov.uk", c.first_date),
                  deadline_result(c.second, "licensing.harrowgate.gov.uk", c.second_date)});
    EXPECT_FALSE(accepted_primary_target_anchor_review(DEADLINE, trace));
    // Comparing the dumped text also fixes the key order and the list nesting. Within a signature
    // the values are sorted, so "2026" stands before "march 5" although the sentence has them the
    // other way round.
    EXPECT_EQ(json_dumps(trace["primary_target_anchor_conflict"]), c.record) << c.first_date;
  }
}

// Source 1 names both dates and so agrees with source 2 and with source 3. Those two have no date
// in common, which makes them the pair on record.
TEST(PrimaryAnchor, OnlyTheDisagreeingPairIsNamed) {
  Json trace = trace_of({deadline_result(1, "www.harrowgate.gov.uk", "March 5 or April 1"),
                         deadline_result(2, "licensing.harrowgate.gov.uk", "March 5"),
                         deadline_result(3, "harbour.harrowgate.gov.uk", "April 1")});
  EXPECT_TRUE(primary_target_anchor_has_conflict(DEADLINE, trace));
  EXPECT_EQ(trace["primary_target_anchor_conflict"]["sources"], Json::array({2, 3}));
}

// Source 1 comes first but hedges with "unclear" and "likely", so the review built on it is turned
// down before the sources are compared.
TEST(PrimaryAnchor, RejectedAnchorSkipsTheConflictTest) {
  Json trace = trace_of(
      {result(
           1, "www.harrowgate.gov.uk",
           "The Harrowgate paddleboard licence renewal deadline is unclear but March 5 is likely."),
       deadline_result(2, "licensing.harrowgate.gov.uk", "March 5"),
       deadline_result(3, "harbour.harrowgate.gov.uk", "April 1")});
  // This call has to come before the direct conflict test, which writes its record into the same
  // trace and would make the check for a missing key fail.
  EXPECT_FALSE(accepted_primary_target_anchor_review(DEADLINE, trace));
  EXPECT_FALSE(trace.contains("primary_target_anchor_conflict"));
  // The hedged source takes no part; the other two conflict.
  EXPECT_TRUE(primary_target_anchor_has_conflict(DEADLINE, trace));
  EXPECT_EQ(trace["primary_target_anchor_conflict"]["sources"], Json::array({2, 3}));
}

TEST(PrimaryAnchor, IdentityConflict) {
  // Source 2 names a second person as well, but its names include those of source 1, so the two
  // are compatible.
  Json agree = trace_of({holder(1, "www.harrowgate.gov.uk", "Jane Doerling"),
                         holder(2, "harbour.harrowgate.gov.uk", "Jane Doerling and Tom Fenwick")});
  EXPECT_FALSE(primary_target_anchor_has_conflict(WHO, agree));
  Json clash = trace_of({holder(1, "www.harrowgate.gov.uk", "Jane Doerling"),
                         holder(2, "harbour.harrowgate.gov.uk", "Tom Fenwick")});
  EXPECT_TRUE(primary_target_anchor_has_conflict(WHO, clash));
  // An identity holds the stemmed words of the name and the name run together: "Jane Doerling"
  // gives "jane", "doerl" and "janedoerl", in sorted order.
  EXPECT_EQ(json_dumps(clash["primary_target_anchor_conflict"]),
            R"({"status": "incompatible_viable_primary_spans", "sources": [1, 2], )"
            R"("signature_kind": "identity", "signatures": [["doerl", "jane", "janedoerl"], )"
            R"(["fenwick", "tom", "tomfenwick"]]})");
}

TEST(PrimaryAnchor, Signatures) {
  const auto signature = [](const std::string& request, const std::string& answer) {
    return primary_anchor_review_signature(request, Json{{"direct_answer", answer}});
  };
  // The day and the year become two separate values, and the rest of the sentence leaves no trace
  // in the signature.
  EXPECT_EQ(signature(DEADLINE, "Renewals close March 5, 2026."),
            (AnchorSignature{"value", {"2026", "march 5"}}));
  // A value wins over names; a non-date question requires only amounts and percentages.
  EXPECT_EQ(signature(WHO, "Jane Doerling, paid $50, since 2021."),
            (AnchorSignature{"value", {"$50"}}));
  // Without the $50 no required value is left, since a bare year does not count for this question,
  // and the names are used instead.
  EXPECT_EQ(signature(WHO, "Jane Doerling since 2021."),
            (AnchorSignature{"identity", {"doerl", "jane", "janedoerl"}}));
  // Names of the question and generic words never count.
  EXPECT_EQ(signature(WHO, "Harrowgate."), AnchorSignature{});
  EXPECT_EQ(signature(WHO, "Current."), AnchorSignature{});
  // Only a who-holds-it-now question gets an identity.
  EXPECT_EQ(signature(DEADLINE, "Jane Doerling decides."), AnchorSignature{});
  // An answer that is not text, or a review that is null, gives the empty signature instead of an
  // error.
  EXPECT_EQ(primary_anchor_review_signature(WHO, Json{{"direct_answer", false}}),
            AnchorSignature{});
  EXPECT_EQ(primary_anchor_review_signature(WHO, Json()), AnchorSignature{});
}

// Source 2 names a different person, but its $50 turns its signature into a value. Set against the
// identity of source 1 it yields no conflict, even though the names differ.
TEST(PrimaryAnchor, ValueAndIdentityAreNeverCompared) {
  Json trace = trace_of({holder(1, "www.harrowgate.gov.uk", "Jane Doerling"),
                         result(2, "harbour.harrowgate.gov.uk",
                                "Tom Fenwick is the current Harrowgate harbourmaster on $50 a day.",
                                "Harrowgate harbourmaster")});
  EXPECT_FALSE(primary_target_anchor_has_conflict(WHO, trace));
}

TEST(PrimaryAnchor, TurnTraceUntouchedByPerSourceReviews) {
  // Each source alone binds its own date (the material terms stand only in the context),
  // so each per-source review writes a binding record: into its own trace only.
  const auto excerpt_result = [](long long source, const std::string& host,
                                 const std::string& when) {
    // Neither the title nor the snippet holds a date, so the date can come from the page excerpt
    // alone, where it stands in a different paragraph from the licence wording.
    Json r = result(source, host, "Harrowgate harbour guidance.", "Harrowgate paddleboard licence");
    r["page_excerpt"] =
        "Paddleboard licence holders must follow the harbour code of conduct at all times.\n\n"
        "Renewal forms are due " +
        when + " at the harbour desk.";
    return r;
  };
  Json trace = trace_of({excerpt_result(1, "www.harrowgate.gov.uk", "March 5"),
                         excerpt_result(2, "licensing.harrowgate.gov.uk", "March 5")});
  trace["target_contract"] = build_target_contract(DEADLINE);
  // A placeholder that shows whether a test that finds no conflict clears or replaces a record
  // already there.
  trace["primary_target_anchor_conflict"] = "earlier";
  const std::string before = json_dumps(trace);
  EXPECT_FALSE(primary_target_anchor_has_conflict(DEADLINE, trace));
  // Both sources give March 5, so there is no conflict to record, and comparing the whole dump
  // catches a key added anywhere in the trace.
  EXPECT_EQ(json_dumps(trace), before);
  // The whole-trace review does bind, in the turn's trace.
  EXPECT_TRUE(target_candidate_anchor_review(DEADLINE, trace, true));
  // Proves that this evidence does produce a binding record, without which the unchanged dump
  // would show little. The review alters the trace, so it must follow the comparison.
  EXPECT_EQ(trace["target_material_value_binding"]["status"], "bound");
}

}  // namespace
}  // namespace kestrane
