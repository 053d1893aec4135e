/*
 * Fixes the token layer: how words are normalized, how text is cut into numbered tokens, and which
 * token shapes suggest an acronym or a name. Normalized forms are keys for comparison and need not
 * be words, so both sides of a comparison must go through the same function. Ordinals matter
 * because the entity test treats the first token differently from later ones.
 */
#include "backend/webanswer/query_tokens.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(NormalizeQueryToken, RemovesAtMostOneSuffix) {
  // Only one ending goes, so "finances" becomes "finance" and not "fin". The match is
  // case-sensitive, which leaves "RUNNING" whole. A plural needs more than three code points:
  // "was" stays, and so does "éés", which is three code points but five bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"performance", "perform"},
      {"reference", "refer"},
      {"running", "runn"},
      {"updated", "updat"},
      {"finances", "finance"},
      {"news", "new"},
      {"status", "statu"},
      {"class", "clas"},
      {"paris", "pari"},
      {"was", "was"},
      {"based", "based"},
      {"since", "since"},
      {"information", "information"},
      // Length tests are strict: exactly the bound does not qualify.
      {"xxxance", "xxxance"},
      {"xxxxance", "xxxx"},
      {"ending", "ending"},
      {"endings", "ending"},
      {"Running", "Runn"},
      {"RUNNING", "RUNNING"},
      {"", ""},
      // Lengths count code points, not bytes.
      {"\xC3\xA9\xC3\xA9s", "\xC3\xA9\xC3\xA9s"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9s", "\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_query_token(in), out) << in;
}

TEST(QueryTokenRecords, CutsTextIntoTokensWithOrdinals) {
  // The fields are the raw text, the normalized form and the ordinal. A piece made only of
  // punctuation is left out but still uses up an ordinal, so in "a ... b" the second letter has
  // ordinal 2. Closing punctuation is trimmed from the raw text, though a percent sign stays.
  struct Case {
    std::string text;
    std::vector<QueryToken> tokens;
  } cases[] = {
      {"", {}},
      {"?!", {}},
      {"...", {}},
      {"-- Paris", {{"Paris", "pari", 1}}},
      {"What's new?", {{"What", "what", 0}, {"s", "s", 1}, {"new", "new", 2}}},
      {"U.S.", {{"U.S", "us", 0}}},
      {"$5 off", {{"$5", "5", 0}, {"off", "off", 1}}},
      {"GDP growth in 2024",
       {{"GDP", "gdp", 0}, {"growth", "growth", 1}, {"in", "in", 2}, {"2024", "2024", 3}}},
      {"ISO-8601 dates", {{"ISO-8601", "iso8601", 0}, {"dates", "date", 1}}},
      {"10:30.", {{"10:30", "1030", 0}}},
      {"e-mail", {{"e-mail", "email", 0}}},
      {"caf\xC3\xA9", {{"caf", "caf", 0}}},
      {"foo_bar", {{"foo", "foo", 0}, {"bar", "bar", 1}}},
      {"a ... b", {{"a", "a", 0}, {"b", "b", 2}}},
      {"3.5% off:", {{"3.5%", "35", 0}, {"off", "off", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_token_records(c.text), c.tokens) << c.text;
}

TEST(NormalizedLiteralWordTerms, KeepsApostrophesAndAddsBareWords) {
  // A curly apostrophe is turned into a straight one, then the plural rule takes the "s", so
  // "city’s" gives "city'" and the bare "city" is added beside it. "don't" has no such ending and
  // stays a single term.
  struct Case {
    std::string text;
    TermSet terms;
  } cases[] = {
      {"", {}},
      {"?!", {}},
      {"...", {}},
      {"the city\xE2\x80\x99s plan", {"the", "city'", "city", "plan"}},
      {"It's", {"it'", "it"}},
      {"users' rights", {"user", "right"}},
      {"don't", {"don't"}},
      {"e-mail", {"e", "mail"}},
      {"3rd place", {"place"}},
      // Word boundaries are Unicode: "_" and non-ASCII letters are word characters, so a
      // run of ASCII letters joined to them is no word.
      {"foo_bar", {}},
      {"caf\xC3\xA9 menu", {"menu"}},
      // A combining mark is neither letter nor digit, so the boundary falls before it.
      {"cafe\xCC\x81 menu", {"cafe", "menu"}},
      // An Arabic-Indic digit is a word character too.
      {"\xD9\xA3rd place", {"place"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_literal_word_terms(c.text), c.terms) << c.text;
}

TEST(TokenShapes, Acronyms) {
  // Punctuation is not counted: what remains must be two to eight capitals or digits with at least
  // one letter. "U.S." has two and "ISO-8601" seven, while "2024" lacks a letter.
  for (const char* raw : {"GDP", "U.S.", "ISO-8601", "4K", "A4", "ABCDEFGH"}) {
    EXPECT_TRUE(token_is_acronym(raw)) << raw;
  }
  for (const char* raw : {"2024", "A", "ABCDEFGHI", "mRNA", "eSports", "", "--"}) {
    EXPECT_FALSE(token_is_acronym(raw)) << raw;
  }
}

TEST(TokenShapes, EntityShaped) {
  // A leading capital counts only after index 0, where it may just open the sentence. "mRNA" and
  // "5GHz" pass even there, because their capitals come after a lower-case letter or a digit, and
  // "GDP" passes as an acronym.
  const std::tuple<std::string, size_t, bool> cases[] = {
      {"eSports", 0, true}, {"mRNA", 0, true},      {"5GHz", 0, true},   {"GDP", 0, true},
      {"Paris", 2, true},   {"CamelCase", 2, true}, {"Paris", 0, false}, {"CamelCase", 0, false},
      {"paris", 2, false},  {"--", 3, false},       {"Y", 4, false},     {"", 1, false},
  };
  for (const auto& [raw, index, shaped] : cases) {
    EXPECT_EQ(token_is_entity_shaped(raw, index), shaped) << raw << " @" << index;
  }
}

}  // namespace
}  // namespace kestrane
