/*
 * Checks how a request is reduced to the terms that identify its target: the entities it names,
 * the actions it asks about and the objects of those actions. The expected terms are normalized
 * tokens, which is why "Times" appears as "time" and "passports" as "passport". The two groups
 * interact, because a word that counts as an entity cannot be an action's object.
 */
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/entity_terms.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(EntityTerms, NamesAcronymsRunTogetherFormsAndInitialisms) {
  // A run of names adds its joined form, and three names also add their initials: New York Times
  // gives "newyorktime" and "nyt". A capital on the opening word is weak evidence, so "Bank of
  // America" gives only "america", whereas "What" in a second sentence is taken for a name.
  struct Case {
    std::string text;
    TermSet terms;
  } cases[] = {
      {"", {}},
      {"When is the deadline for renewing passports?", {}},
      {"When does the New York Times publish?", {"new", "york", "time", "newyorktime", "nyt"}},
      {"Is the FAA open today?", {"faa"}},
      {"Tesla earnings", {"tesla"}},
      {"Tesla", {}},
      {"Apple iPhone", {"apple"}},
      {"Bank of America", {"america"}},
      {"Ed Sheeran tour dates", {"sheeran", "edsheeran"}},
      {"Is the new Tesla's Model Y available?", {"tesla", "model", "teslamodel"}},
      {"Great answer. What is the current price of Bitcoin?", {"what", "bitcoin"}},
      {"What is the current price of Bitcoin?", {"bitcoin"}},
      {"U.S. tax filing deadline", {"us"}},
      {"The ABCDEFGHIJ index", {"the"}},
      {"rates of the European Central Bank",
       {"european", "central", "bank", "europeancentralbank", "ecb"}},
      {"US GDP growth rate", {"us", "gdp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_entity_terms(c.text), c.terms) << c.text;
    EXPECT_EQ(target_entity_terms(c.text), c.terms) << c.text;
  }
}

TEST(CompactAlnum, LowersThenKeepsAsciiLettersAndDigits) {
  // Non-ASCII letters are dropped, not folded to a base letter, so the result for Zürich has no
  // "u".
  const std::pair<std::string, std::string> cases[] = {
      {"Wi-Fi 6E", "wifi6e"},
      {"Z\xC3\xBCrich", "zrich"},
      {"", ""},
      {"New York Times!", "newyorktimes"},
      // The Kelvin sign lowers to an ASCII "k".
      {"5\xE2\x84\xAA", "5k"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(compact_alnum(in), out) << in;
}

TEST(ActionTerms, WordsBesideDateWordsAndInflectedActionObjects) {
  // Actions are looked for near a date word such as "deadline", so "renewing passports" alone
  // gives nothing. An object found after the action joins both sets, as "passport" does in the
  // second row.
  struct Case {
    std::string text;
    TermSet actions;
    TermSet objects;
  } cases[] = {
      {"", {}, {}},
      {"When is the deadline for renewing passports?", {"renew", "passport"}, {"passport"}},
      {"When is the passport renewal deadline?", {"renewal"}, {}},
      {"What is the due date for submitting applications to the European Central Bank?", {}, {}},
      {"renewing passports", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_action_terms(c.text), c.actions) << c.text;
    EXPECT_EQ(target_action_object_terms(c.text), c.objects) << c.text;
  }
}

TEST(ActionTerms, GivenActionWordsReplaceTheRequestsOwn) {
  // Passing the action words lifts the need for a date word: the same text gave no object in the
  // table above.
  EXPECT_EQ(target_action_object_terms("renewing passports", TermSet{"renew"}),
            TermSet{"passport"});
  // An empty set counts as none given.
  EXPECT_EQ(target_action_object_terms("renewing passports", TermSet{}), TermSet{});
  // The object must be neither a generic fact word nor an entity term.
  EXPECT_EQ(target_action_object_terms("renewing deadline", TermSet{"renew"}), TermSet{});
  // The capital in mid-sentence turns "Passports" into an entity term, which rules it out as the
  // object.
  EXPECT_EQ(target_action_object_terms("renewing Passports", TermSet{"renew"}), TermSet{});
  // The last meaningful token has no following word.
  EXPECT_EQ(target_action_object_terms("passports renewing", TermSet{"renew"}), TermSet{});
}

}  // namespace
}  // namespace kestrane
