// The question asked instead of a slow fallback when the judge found the target ambiguous.
#include "backend/webanswer/compact_clarification.h"

#include <gtest/gtest.h>

#include "backend/common/json.h"
#include "backend/webanswer/compact_decision.h"
#include "backend/webanswer/target_contract.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

// Starts from one parsed decision that qualifies for the clarifying question, then varies one
// thing at a time: the request text in the first test, a single field of the decision in the
// second. An empty string from compact_slow_ambiguity_clarification means that no question is
// asked. The base decision comes from the real reply parser, so both tests also depend on the
// reply protocol.
Json ambiguous_slow() {
  return parse_compact_evidence_decision(
      slow_reply({{"REVIEW_MODE", "SINGLE_FACT"}, {"TARGET_STATUS", "AMBIGUOUS"}}), 3);
}

// Takes the record by value, so base stays unchanged and each refused variant differs from it in
// one field.
Json with(Json record, const std::string& key, const Json& value) {
  record[key] = value;
  return record;
}

TEST(CompactAmbiguityClarification, RequestShapes) {
  const std::string asked = "Which specific interpretation do you mean?";
  struct Case {
    const char* request;
    std::string question;
  } cases[] = {
      {"Tessaly Corvale", asked},
      {"Tessaly Corvale today", ""},  // asks for a current status
      {"Who founded Tessaly?", asked},
      {"Which person founded Tessaly?", asked},
      {"Who founded Tessaly Corvale?", ""},  // two entity terms
      {"Who founded the bridge company?", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_slow_ambiguity_clarification(c.request, ambiguous_slow()), c.question)
        << c.request << " " << json_dumps(build_target_contract(c.request));
  }
}

TEST(CompactAmbiguityClarification, OnlyABareAmbiguousSlowDecision) {
  const Json base = ambiguous_slow();
  // Proves that the unmodified decision yields the question; without this, the empty results below
  // could come from the request rather than from the changed field.
  ASSERT_EQ(compact_slow_ambiguity_clarification("Tessaly Corvale", base),
            "Which specific interpretation do you mean?");
  const Json refused[] = {
      Json(),
      Json::object(),
      with(base, "parse_status", "invalid_protocol"),
      with(base, "action", "search"),
      with(base, "target_status", "uncertain"),
      with(base, "row", 1),
      with(base, "corroborating_row", 2),
      with(base, "answer", "Tessaly Works."),
      with(base, "question", "Which Tessaly?"),
      with(base, "query", "Tessaly Corvale"),
  };
  for (const Json& decision : refused) {
    EXPECT_EQ(compact_slow_ambiguity_clarification("Tessaly Corvale", decision), "")
        << json_dumps(decision);
  }
}

}  // namespace
}  // namespace kestrane::testing
