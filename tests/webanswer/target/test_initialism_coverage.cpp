/*
 * Checks that an initialism in the evidence can stand for a name spelled out in the request. Runs
 * of title-cased words are taken from the request, their initials are looked for in the evidence,
 * and on a match the normalized words of the run are returned as covered.
 */
#include "backend/webanswer/initialism_coverage.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(InitialismCoverage, TitleCasedRunsCoveredByTheirInitials) {
  const TermSet who{"world", "health", "organization"};
  // The initials must be in capitals and stand alone, with dots optional, so "W.HO" matches but
  // "who" and "WHOM" do not. The whole run has to match: "AW" fails for "Is Acme Widgets" because
  // its initials are IAW. A run of one word, such as "Paris", is not enough.
  struct Case {
    std::string request;
    std::string evidence;
    TermSet terms;
  } cases[] = {
      {"what does the World Health Organization advise", "W.H.O. advises rest", who},
      {"what does the World Health Organization advise", "The WHO advises rest", who},
      {"what does the World Health Organization advise", "(W.HO)", who},
      {"what does the World Health Organization advise", "who advises rest", {}},
      {"what does the World Health Organization advise", "WHOM and AWHO and WHO2", {}},
      {"what does the World Health Organization advise", "", {}},
      // The opening word of a question joins a following name.
      {"Is Acme Widgets open", "IAW opens at 9", {"is", "acme", "widget"}},
      {"Is Acme Widgets open", "AW opens at 9", {}},
      {"Paris is nice", "P", {}},
      // Punctuation between two title-cased words does not split them.
      {"flights to Paris, France now", "PF", {"pari", "france"}},
      // Lower-case joining words and all-capital words end a run.
      {"Northern Lakes Board of Fisheries", "the NLB said", {"northern", "lake", "board"}},
      {"Northern Lakes Board of Fisheries", "the BF said", {}},
      {"NASA Space Center tours", "S.C. tours", {"space", "center"}},
      {"", "WHO", {}},
      {"no names here", "NH", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primary_evidence_initialism_coverage_terms(c.request, c.evidence), c.terms)
        << c.request << " / " << c.evidence;
  }
}

TEST(InitialismCoverage, HugeNameRunIsNotFoundRatherThanFailing) {
  std::string request;
  std::string evidence;
  for (int i = 0; i < 20000; ++i) {
    request += "Ab ";
    evidence += "A";
  }
  // The evidence is exactly the initials of the 20000 names, so the empty result comes from the
  // length of the run and not from a mismatch.
  EXPECT_EQ(primary_evidence_initialism_coverage_terms(request, evidence), TermSet{});
  // A long but ordinary run still matches.
  request = "Ab Cd Ef";
  EXPECT_EQ(primary_evidence_initialism_coverage_terms(request, "ACE"),
            (TermSet{"ab", "cd", "ef"}));
}

}  // namespace
}  // namespace kestrane
