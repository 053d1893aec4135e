#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/followup_reasons.h"

namespace kestrane {
namespace {

const std::string FEE = "How much is the Harrowgate paddleboard licence renewal fee?";
const std::string DEADLINE = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string MISSING = "direct_answer_missing_target_evidence_value";

Json trace_stating(const std::string& snippet) {
  return {{"searches",
           {{{"results",
              {{{"source_number", 1},
                {"title", "Harrowgate paddleboard licence renewal"},
                {"url", "https://www.harrowgate.gov.uk/paddleboard-licence"},
                {"snippet", snippet}}}}}}}};
}

std::string reason(const std::string& request, const std::string& snippet, const Json& answer) {
  Json trace = trace_stating(snippet);
  return target_evidence_value_reason(request, Json{{"direct_answer", answer}}, trace);
}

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

}  // namespace
}  // namespace kestrane
