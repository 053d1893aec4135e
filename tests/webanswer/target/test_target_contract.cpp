/*
 * Checks how a user message is narrowed to the thing it asks about and kept as a JSON contract.
 * The text is cut into segments, the span of salient segments becomes the focus, and the focus
 * yields the target text, terms, entities and intent flags. The last tests read a contract back
 * from a trace, where a well-formed stored one is preferred and a damaged one is replaced by
 * building it from the message.
 */
#include "backend/webanswer/request_focus.h"
#include "backend/webanswer/target_contract.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

using Strings = std::vector<std::string>;

TEST(RequestSegments, CutsAtLineBreaksAndAfterSentenceEnds) {
  const std::pair<std::string, Strings> cases[] = {
      {"", {}},
      {"   \n\n  ", {}},
      {"one", {"one"}},
      {"Thanks! What now?", {"Thanks!", "What now?"}},
      {"a\r\n\r\nb\nc", {"a", "b", "c"}},
      {"Wait\xE2\x80\xA6 ok", {"Wait\xE2\x80\xA6", "ok"}},
      // No white space after the full stop, no cut.
      {"v1.2 is out", {"v1.2 is out"}},
      // Non-breaking space is white space too.
      {"Done.\xC2\xA0Next", {"Done.", "Next"}},
  };
  for (const auto& [text, segments] : cases) EXPECT_EQ(request_segments(text), segments) << text;
}

// The span runs from the first salient segment to the last and is joined with single spaces, so
// "bye" at the end falls away. When no segment is salient, as in "ok. thanks. bye.", the whole
// trimmed text is returned instead of an empty focus.
TEST(RequestFocus, KeepsTheSalientSpan) {
  const std::pair<std::string, std::string> cases[] = {
      {"Great answer. What is the current price of Bitcoin?",
       "What is the current price of Bitcoin?"},
      {"Thanks!\nWhat time does the Louvre open today?\nI am going tomorrow.",
       "What time does the Louvre open today? I am going tomorrow."},
      {"ok. thanks. bye.", "ok. thanks. bye."},
      {"  hello world  ", "hello world"},
      {"What is the U.S. inflation rate?", "What is the U.S. inflation rate?"},
      // Non-salient segments between salient ones stay.
      {"GDP of Japan.\nthanks.\nAnd 2024?\nbye", "GDP of Japan. thanks. And 2024?"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [text, focus] : cases) EXPECT_EQ(request_focus_text(text), focus) << text;
  // Indexes count within the segment: a capitalised opener is no name there.
  EXPECT_FALSE(segment_carries_request_salience("Great answer."));
  EXPECT_TRUE(segment_carries_request_salience("the Louvre"));
}

// The result keeps message order and case. "4" survives although it is one character long, "U.S."
// loses its last full stop, and "ok" comes back trimmed rather than as an empty text.
TEST(CleanedTargetText, KeepsTargetWordsAndShortUpperCaseTokens) {
  const std::pair<std::string, std::string> cases[] = {
      {"hi there", "there"},
      {"Is the NYSE open on July 4?", "NYSE open July 4"},
      {"What is the U.S. inflation rate?", "U.S inflation rate"},
      {"What is the current price of Bitcoin?", "price Bitcoin"},
      {"  ok  ", "ok"},
      {"", ""},
  };
  for (const auto& [text, target] : cases) EXPECT_EQ(cleaned_target_text(text), target) << text;
}

// Assigns the keys in the stored order, so that a whole expected contract can be compared with a
// built one.
Json contract(std::string raw, std::string target, Strings terms, Strings entities, Strings flags) {
  Json c = Json::object();
  c["raw_user_text"] = raw;
  c["target_text"] = target;
  c["target_terms"] = terms;
  c["entity_terms"] = entities;
  c["intent_flags"] = flags;
  return c;
}

TEST(BuildTargetContract, ReadsTheRequestFocus) {
  const std::string greeting = "Great answer. What is the current price of Bitcoin?";
  // The raw text keeps the greeting, while the derived fields come from the question alone.
  // "current" appears in no term list; the request for a present value shows up as the
  // current_status flag.
  EXPECT_EQ(
      build_target_contract(greeting),
      contract(greeting, "price Bitcoin", {"bitcoin", "price"}, {"bitcoin"}, {"current_status"}));

  const std::string louvre = "Thanks!\nWhat time does the Louvre open today?\nI am going tomorrow.";
  const Json louvre_contract = build_target_contract(louvre);
  EXPECT_EQ(louvre_contract["intent_flags"], Json({"current_status", "date_or_time_value"}));
  EXPECT_EQ(louvre_contract["raw_user_text"], louvre);

  EXPECT_EQ(build_target_contract(""), contract("", "", {}, {}, {}));
  // The raw text is stored untrimmed even when nothing can be derived from it.
  EXPECT_EQ(build_target_contract("  \n "), contract("  \n ", "", {}, {}, {}));

  // Key order is part of the stored form.
  Strings keys;
  for (const auto& item : louvre_contract.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"raw_user_text", "target_text", "target_terms", "entity_terms",
                           "intent_flags"}));
}

TEST(BuildTargetContract, ListsAreInCodePointOrder) {
  const Json c = build_target_contract("Deadline for 2025 Tesla Model Y filing");
  for (const char* key : {"target_terms", "entity_terms", "intent_flags"}) {
    Strings list = c[key].get<Strings>();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << key;
  }
  // Digits sort before letters, so "2025" leads although "Deadline" comes first in the message.
  EXPECT_EQ(c["target_terms"].front(), "2025");
}

TEST(BuildTargetContract, ClipsLongTexts) {
  // The message has 799 + 1 + 200 = 1000 characters. Cutting at 800 leaves the 799 x's and the
  // space; that space is dropped before the marker, which reports the 200 characters cut.
  const std::string message = std::string(799, 'x') + " " + std::string(200, 'y');
  const Json c = build_target_contract(message);
  EXPECT_EQ(c["raw_user_text"], std::string(799, 'x') + " ... [truncated 200 chars]");
  const std::string target = c["target_text"];
  // The target text is limited to 500 characters and is made from the full message: 1000 - 500
  // gives the 500 reported here. Cleaning the already clipped raw text would give another count.
  EXPECT_TRUE(target.ends_with(" ... [truncated 500 chars]")) << target;
}

TEST(TraceTargetContract, StoredContractWinsWhenWellFormed) {
  const Json stored = contract("old", "price", {"price"}, {}, {});
  Json trace = {{"user_text", "old"}, {"target_contract", stored}};
  EXPECT_EQ(trace_target_contract("GDP of Japan", trace), stored);

  const Json fresh = build_target_contract("GDP of Japan");
  // In turn: no contract, a trace that is no object, a contract that is a string, one that is a
  // list, terms that are no list, and terms that are absent. Each must lead to a rebuild from the
  // message.
  const Json damaged[] = {
      Json::object(),
      Json::array(),
      Json{{"target_contract", "text"}},
      Json{{"target_contract", Json::array({"price"})}},
      Json{{"target_contract", {{"target_terms", "price"}}}},
      Json{{"target_contract", {{"target_text", "price"}}}},
  };
  for (const auto& t : damaged) EXPECT_EQ(trace_target_contract("GDP of Japan", t), fresh) << t;
  // A fresh contract is not written back.
  EXPECT_EQ(damaged[0], Json::object());
}

TEST(TraceTargetTerms, TurnsStoredTermsIntoTexts) {
  // The empty term is dropped and the number 2025 becomes the text "2025". With no stored
  // contract, the terms come from the message.
  Json trace = {{"target_contract", {{"target_terms", {"price", "", 2025}}}}};
  EXPECT_EQ(trace_target_terms("anything", trace), (TermSet{"2025", "price"}));
  EXPECT_EQ(trace_target_terms("GDP of Japan", Json::object()), (TermSet{"gdp", "japan"}));
}

}  // namespace
}  // namespace kestrane
