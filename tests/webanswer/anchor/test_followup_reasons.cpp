/*
 * Checks which reason code, if any, sends an answer back for another search. One function compares
 * the direct answer with the values stated by the evidence that anchors the request. The other
 * takes a whole review that claims to be ready and returns the code of the first check that fails,
 * that value comparison among them. An empty string means no follow-up is asked for. The trace is
 * built anew for each call, so nothing one case leaves in it can reach the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/followup_reasons.h"

namespace kestrane {
namespace {

// Both requests name the same subject and differ in what they ask for, an amount or a date, which
// changes the values an answer has to state.
const std::string FEE = "How much is the Harrowgate paddleboard licence renewal fee?";
const std::string DEADLINE = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string MISSING = "direct_answer_missing_target_evidence_value";

// The title and URL fit the requests whatever the snippet says. The "no anchor" case relies on
// this: a matching title does not anchor a row whose snippet is off the subject.
Json trace_stating(const std::string& snippet) {
  return {{"searches",
           {{{"results",
              {{{"source_number", 1},
                {"title", "Harrowgate paddleboard licence renewal"},
                {"url", "https://www.harrowgate.gov.uk/paddleboard-licence"},
                {"snippet", snippet}}}}}}}};
}

// The review holds nothing but the direct answer, so readiness, shape and cited sources play no
// part in these results.
std::string reason(const std::string& request, const std::string& snippet, const Json& answer) {
  Json trace = trace_stating(snippet);
  return target_evidence_value_reason(request, Json{{"direct_answer", answer}}, trace);
}

// The value has to appear in the row's own form: "12.50 dollars" does not contain "$12.50" and is
// reported. A null answer is reported in the same way, not passed over. For June 30, 2025 the day
// and the year are separate values, so either "June 30" or "2025" will do.
TEST(FollowupReasons, TargetEvidenceValue) {
  const std::string fee = "The Harrowgate paddleboard licence renewal fee is $12.50.";
  struct Case {
    const char* name;
    std::string request;
    std::string snippet;
    Json answer;
    std::string reason;
  } cases[] = {
      {"amount in other words", FEE, fee, "12.50 dollars", MISSING},
      {"amount stated", FEE, fee, "The fee is $12.50.", ""},
      {"no answer", FEE, fee, nullptr, MISSING},
      // A plain substring test on normal forms: "$1" stands inside "$12.50".
      {"prefix of an amount", FEE, "The Harrowgate paddleboard licence renewal fee is $1.",
       "It is $12.50.", ""},
      // Dates are not required of a fee answer.
      {"date not required", FEE,
       "The Harrowgate paddleboard licence renewal fee is $12.50 from March 5, 2026.",
       "It costs $12.50.", ""},
      // For a deadline, one of the row's values is enough.
      {"deadline day", DEADLINE,
       "The Harrowgate paddleboard licence renewal deadline is June 30, 2025.", "By June 30.", ""},
      {"deadline year", DEADLINE,
       "The Harrowgate paddleboard licence renewal deadline is June 30, 2025.",
       "Some time in 2025.", ""},
      {"deadline missing", DEADLINE,
       "The Harrowgate paddleboard licence renewal deadline is June 30, 2025.", "Early summer.",
       MISSING},
      // No row anchors: nothing to compare with.
      {"no anchor", FEE, "Harrowgate harbour news.", "Free.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(c.request, c.snippet, c.answer), c.reason) << c.name;
}

// Title, path and snippet are the same for every host, so the host is what sets the council's page
// apart from the other sites.
Json fee_result(long long source, const std::string& host) {
  return {{"source_number", source},
          {"title", "Harrowgate paddleboard licence renewal fee"},
          {"url", "https://" + host + "/paddleboard-licence"},
          {"snippet", "The Harrowgate paddleboard licence renewal fee is $12.50."}};
}

// Source 2 is the council's own page; 3 and 4 are other sites stating the same fee.
Json fee_trace() {
  // Numbering starts at 2, so a source number differs from the result's position in the list.
  return {{"searches",
           {{{"results",
              {fee_result(2, "www.harrowgate.gov.uk"), fee_result(3, "news3.example.com"),
               fee_result(4, "news4.example.com")}}}}}};
}

// The defaults describe a review that passes once the answer states the fee; a case overrides just
// the part it wants to fail.
Json ready(const Json& answer, const Json& sources = Json::array({2}),
           const std::string& shape = "single_fact",
           const std::string& quote = "The Harrowgate paddleboard licence renewal fee is $12.50.") {
  return {{"answer_ready", true},
          {"answer_shape", shape},
          {"direct_answer", answer},
          {"supporting_sources", sources},
          {"supporting_quote", quote}};
}

// Several reviews would fail more than one check, which fixes the order. "Soon." and "It costs
// 12.50 dollars." both cite only source 3, yet the date and value codes win over the one about
// primary support. The synthesis review has neither an amount nor the primary source and still
// passes, so that shape skips both checks.
TEST(FollowupReasons, AnswerReadyCodesInOrder) {
  // Repeats the evidence sentence in full, so the value and request-term checks pass and the cited
  // sources decide the result.
  const std::string answer = "The Harrowgate paddleboard licence renewal fee is $12.50.";
  struct Case {
    const char* name;
    std::string request;
    Json review;
    std::string reason;
  } cases[] = {
      {"not ready", FEE, Json{{"answer_ready", false}, {"direct_answer", " "}}, ""},
      {"readiness missing", FEE, Json{{"direct_answer", "It depends on the state"}}, ""},
      {"empty answer", FEE, ready(" \n "), "empty_direct_answer"},
      {"hedged", FEE, ready("It depends on the state"), "uncertain_direct_answer"},
      {"hedged in capitals", FEE, ready("IT DEPENDS ON THE STATE"), "uncertain_direct_answer"},
      {"synthesis", FEE, ready("Fees vary by season.", Json::array({3}), "synthesis"), ""},
      {"no date for a deadline", DEADLINE, ready("Soon.", Json::array({3})),
       "direct_answer_missing_date_value"},
      {"value in other words", FEE, ready("It costs 12.50 dollars.", Json::array({3})), MISSING},
      {"request terms missing", FEE,
       ready("It is $12.50.", Json::array(), "single_fact", "It is $12.50."),
       "direct_answer_missing_request_terms"},
      // The council's page anchors an accepted answer: support must include it.
      {"only other sites", FEE, ready(answer, Json::array({3, 4})),
       "non_primary_support_with_primary_sources_available"},
      {"the primary source among them", FEE, ready(answer, Json::array({2, 4})), ""},
      {"no source cited", FEE, ready(answer, Json::array()), ""},
      {"numbers as text are not read", FEE, ready(answer, Json::array({"3"})), ""},
  };
  for (const Case& c : cases) {
    Json trace = fee_trace();
    EXPECT_EQ(answer_ready_followup_reason(c.request, c.review, trace), c.reason) << c.name;
  }
  // Without a primary source nothing asks for one.
  Json others = {
      {"searches",
       {{{"results", {fee_result(3, "news3.example.com"), fee_result(4, "news4.example.com")}}}}}};
  // Sources 3 and 4 keep the numbers and text they have in fee_trace, so the absence of source 2
  // is what changes in the evidence.
  EXPECT_EQ(answer_ready_followup_reason(FEE, ready(answer, Json::array({3})), others), "");
}

}  // namespace
}  // namespace kestrane
