#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/record_identity.h"

namespace kestrane {
namespace {

Json row(const std::string& title, const std::string& url, const std::string& text) {
  return Json{{"title", title}, {"url", url}, {"text", text}};
}

TEST(RecordIdentity, RequestsAndRowsWithoutNamesPass) {
  const Json unrelated = row("Newcastle notices", "https://news.example/", "New ferry timetable");
  // No capitalised name, or only names shorter than four characters.
  EXPECT_TRUE(target_record_identity_is_explicit("when is the harlow permit deadline?", unrelated));
  EXPECT_TRUE(target_record_identity_is_explicit("When is the Tam permit deadline?",
                                                 row("", "", "Tam permits open")));
  // A row that mentions none of the request's names.
  EXPECT_TRUE(target_record_identity_is_explicit(
      "When is the Harlow Parks Department filing deadline?",
      row("Permit news", "https://news.example/", "Filing closes March 5")));
  EXPECT_TRUE(target_record_identity_is_explicit("When is the Harlow permit deadline?", Json()));
}

TEST(RecordIdentity, ComponentsRequired) {
  struct Case {
    const char* name;
    const char* request;
    Json candidate;
    bool explicit_identity;
  } cases[] = {
      // One component ("york"; "new" is too short): it must be there, also inside a word.
      {"one component", "When is the New York ferry permit deadline?",
       row("", "", "Yorkshire ferry permits close May 1"), true},
      {"fragment only", "When is the New York ferry permit deadline?",
       row("Newcastle", "", "Ferry permits close May 1"), false},
      // Two or more components: any two, title, URL and text together.
      {"title holds both", "When is the Harlow Parks Department filing deadline?",
       row("Harlow Parks Department", "https://hpd.example/", "Filing closes March 5"), true},
      {"one of three", "When is the Harlow Parks Department filing deadline?",
       row("Harlow notices", "https://news.example/", "Filing closes March 5"), false},
      // The row's text names a fragment: its own text must hold the components.
      {"line fragment", "When is the Harlow Parks Department filing deadline?",
       row("Harlow Parks Department", "", "Harlow council: filing closes March 5"), false},
      {"line holds both", "When is the Harlow Parks Department filing deadline?",
       row("", "", "Harlow Parks Department filing closes March 5"), true},
      // ...unless it repeats the request's acronym as a whole, same-case token.
      {"acronym", "When is the Harlow Parks Department (HPD) filing deadline?",
       row("Harlow Parks Department", "", "Harlow HPD: filing closes March 5"), true},
      {"acronym lower case", "When is the Harlow Parks Department (HPD) filing deadline?",
       row("Harlow Parks Department", "", "Harlow hpd: filing closes March 5"), false},
      {"acronym inside a word", "When is the Harlow Parks Department (HPD) filing deadline?",
       row("Harlow Parks Department", "", "Harlow HPDX: filing closes March 5"), false},
      {"digits are no acronym", "When is the Harlow Parks 2024 filing deadline?",
       row("Harlow Parks", "", "Harlow 2024: filing closes March 5"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_record_identity_is_explicit(c.request, c.candidate), c.explicit_identity)
        << c.name;
  }
}

}  // namespace
}  // namespace kestrane
