/*
 * Pins a repair that shortens an answer to a leading part which two rows both support. The answers
 * mostly join a fact found in both rows to a detail found in one, and the repair has to drop that
 * detail without losing the request's target terms. An empty string means no usable part was found
 * or the kind of request rules the repair out. A result that is not empty is checked again against
 * both rows with the faithfulness test.
 */
#include "backend/webanswer/shared_prefix_repair.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/common/text.h"
#include "backend/webanswer/compact_faithfulness.h"
#include "backend/webanswer/target_contract.h"

namespace kestrane {
namespace {

const char* const BRIDGE = "Which company built the Corvale footbridge?";

Json row(const std::string& title, const std::string& text) {
  return {{"source_number", 1}, {"title", title}, {"text", text}};
}

// The selected row holds the repaint; the corroborating row only the builder.
const Json SELECTED = row("Corvale footbridge",
                          "The company Tessaly Works built the Corvale footbridge in 1921; it was "
                          "painted blue in 1950.");
const Json CORROBORATING = row("Brenmoor records",
                               "Records say the company Tessaly Works built the Corvale "
                               "footbridge in 1921.");
// Lacks 1921, so an answer that opens with "In 1921" has an unsupported figure in every leading
// part and cannot be repaired.
const Json CORROBORATING_WITHOUT_YEAR =
    row("Brenmoor records",
        "Records in Brenmoor say the company Tessaly Works built the Corvale footbridge.");

TEST(SharedPrefixRepair, RequestTargetTerms) {
  // The repaired answer has to keep these terms; "Tessaly Works built it" fails because company,
  // Corvale and footbridge are gone.
  EXPECT_EQ(build_target_contract(BRIDGE)["target_terms"],
            Json::array({"built", "company", "corvale", "footbridge"}));
  // A request with no target terms gives the repair nothing to hold on to, and the table expects
  // an empty result for it.
  EXPECT_EQ(build_target_contract("Is it?")["target_terms"], Json::array());
}

TEST(SharedPrefixRepair, LeadingPartBothRowsSupport) {
  struct Case {
    const char* name;
    std::string user;
    std::string answer;
    Json corroborating;
    std::string repaired;
  };
  // The repaint is in the selected row but not in the corroborating ones, so this ending has to
  // go.
  const std::string tail = ", and it was painted blue in 1950.";
  // A comma cut is preferred to a longer run of words: with the comma the result ends at the first
  // "footbridge", without it the part runs on to the second. A shortened part gets a full stop,
  // whereas an answer that is supported whole is just cleaned of its marker and blanks. The date
  // request returns nothing although both rows support its answer, so the kind of request alone
  // closes the repair.
  const Case cases[] = {
      {"detail only the selected row holds", BRIDGE,
       "The company Tessaly Works built the Corvale footbridge" + tail, CORROBORATING,
       "The company Tessaly Works built the Corvale footbridge."},
      {"answer both rows support comes back cleaned, no stop added", BRIDGE,
       "  The company Tessaly Works built the Corvale footbridge<|end|>  ", CORROBORATING,
       "The company Tessaly Works built the Corvale footbridge"},
      {"cut point before a longer word prefix", BRIDGE,
       "The company Tessaly Works built the Corvale footbridge, then the Corvale footbridge was "
       "painted blue in 1950.",
       CORROBORATING, "The company Tessaly Works built the Corvale footbridge."},
      {"without the comma the longer word prefix wins", BRIDGE,
       "The company Tessaly Works built the Corvale footbridge then the Corvale footbridge was "
       "painted blue in 1950.",
       CORROBORATING,
       "The company Tessaly Works built the Corvale footbridge then the Corvale footbridge."},
      {"a part ending on a bare preposition moves on to shorter parts", BRIDGE,
       "The company Tessaly Works built the Corvale footbridge in 1921" + tail, CORROBORATING,
       "The company Tessaly Works built the Corvale footbridge."},
      {"a figure only one row holds", BRIDGE,
       "In 1921 the company Tessaly Works built the Corvale footbridge" + tail,
       CORROBORATING_WITHOUT_YEAR, ""},
      {"a leading aside needs no row", BRIDGE,
       "Indeed, the company Tessaly Works built the Corvale footbridge" + tail, CORROBORATING,
       "Indeed, the company Tessaly Works built the Corvale footbridge."},
      {"the same word without its comma is a name the rows lack", BRIDGE,
       "Indeed the company Tessaly Works built the Corvale footbridge" + tail, CORROBORATING, ""},
      {"every part drops target terms", BRIDGE, "Tessaly Works built it" + tail, CORROBORATING, ""},
      {"three words and no cut point", BRIDGE, "Brask restored everything.", CORROBORATING, ""},
      {"request without target terms", "Is it?",
       "The company Tessaly Works built the Corvale footbridge" + tail, CORROBORATING, ""},
      {"date request", "When did the company Tessaly Works build the Corvale footbridge?",
       "The company Tessaly Works built the Corvale footbridge in 1921.", CORROBORATING, ""},
      {"current-status request", "Which company currently maintains the Corvale footbridge?",
       "The company Tessaly Works built the Corvale footbridge" + tail, CORROBORATING, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repaired =
        compact_answer_shared_prefix_repair(c.user, c.answer, SELECTED, c.corroborating);
    EXPECT_EQ(repaired, c.repaired);
    // An empty result is skipped because an empty answer passes the faithfulness test anyway and
    // would prove nothing.
    if (!repaired.empty()) {
      EXPECT_TRUE(compact_direct_answer_is_source_faithful(repaired, SELECTED, c.user));
      EXPECT_TRUE(compact_direct_answer_is_source_faithful(repaired, c.corroborating, c.user));
    }
  }
}

}  // namespace
}  // namespace kestrane
