#include <gtest/gtest.h>

#include <string>

#include "backend/webanswer/followup_queries.h"

namespace kestrane {
namespace {

TEST(EvidenceFollowupQuery, OfficialAndSourceAdditions) {
  const std::string request = "When is the filing deadline?";
  struct Case {
    std::string request;
    std::string current;
    std::string reason;
    std::string query;
  } cases[] = {
      {request, "", "uncertain_direct_answer", "When is the filing deadline? official source"},
      {request, "   ", "empty_direct_answer", "When is the filing deadline? official"},
      {request, " filing deadline  2026 ", "missing_supporting_quote",
       "filing deadline  2026 official source"},
      {request, "Official filing deadline", "source_authority_too_weak",
       "Official filing deadline source"},
      {request, "unofficial filing deadline", "", "unofficial filing deadline"},
      {request, "filing resources", "review_target_mismatch", "filing resources official"},
      {request, "filing deadline", "Uncertain_Direct_Answer", "filing deadline official"},
      {" ", "\n", "uncertain_direct_answer", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_evidence_followup_query(c.request, c.current, c.reason), c.query)
        << c.current << " / " << c.reason;
  }
}

TEST(EvidenceFollowupQuery, CutToThreeHundredCharacters) {
  const std::string base(320, 'q');
  EXPECT_EQ(build_evidence_followup_query("", base, "uncertain_direct_answer"),
            base.substr(0, 300));
  // Characters, not bytes.
  const std::string accented = std::string(299, 'q') + "é";
  EXPECT_EQ(build_evidence_followup_query("", accented, ""), accented);
  const std::string near = std::string(295, 'q');
  EXPECT_EQ(build_evidence_followup_query("", near, ""), near + " offi");
}

}  // namespace
}  // namespace kestrane
