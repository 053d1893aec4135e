// Title rules: the first-message title, fitting to the sidebar, the prompt's quoting and
// the cleaning of model output.
#include <gtest/gtest.h>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/server/chat_titles.h"

namespace kestrane {
namespace {

// The expected titles show two limits working together, six words and 33 code points. "Can you
// help me write a" has 23 characters and "cover" would bring it to only 29, so the word limit ends
// it. "Sourdough vs yeast bread which" has five words and 30 characters, and "rises" would make
// 36, so the width ends that one.
TEST(ChatTitles, TitleFromFirstMessage) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Punctuation and emoji go but hyphens stay, which is why "re: --- ***" keeps its dashes. Input
  // with nothing usable left falls back to the default title, and a single word of 34 letters is
  // cut inside the word at 33.
  const std::vector<Case> cases = {
      {"What's the weather in Paris today, please?", "Whats the weather in Paris today"},
      {" \t  \t", "New conversation"},
      {"!!! ???", "New conversation"},
      {"Sourdough vs. yeast bread: which rises faster?", "Sourdough vs yeast bread which"},
      {"Can you help me write a cover letter for a nursing job?", "Can you help me write a"},
      {"self-hosting a photo library at home", "self-hosting a photo library at"},
      {"¿Qué es la fotosíntesis? ¡Explícalo!", "Qué es la fotosíntesis Explícalo"},
      {"re: --- ***", "re ---"},
      {"Supercalifragilisticexpialidocious-and-more-words", "Supercalifragilisticexpialidociou"},
      {"tea \xF0\x9F\x8D\xB5 time\nnow", "tea time now"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_first_message(c.input), c.expected) << c.input;
  EXPECT_EQ(cp_length(title_from_first_message("What's the weather in Paris today, please?")), 32u);
}

TEST(ChatTitles, FitChatTitle) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string exact33 = "abcdefghij abcdefghij abcdefghijk";
  ASSERT_EQ(exact33.size(), 33u);
  // A cut that lands inside a word goes back to the space before it, unless that would leave too
  // little: the 12 letters of "Abcdefghijkl" are enough to stand alone, while the 11 of
  // "Abcdefghijk" are not, so that title is cut hard at 33.
  const std::vector<Case> cases = {
      {exact33, exact33},
      {"An extraordinarily long titleword plus another", "An extraordinarily long titleword"},
      {"Internationalization best practices for apps", "Internationalization best"},
      {"What is the capital of Australia and why", "What is the capital of"},
      {"Planning a two week trip through northern Italy", "Planning a two week trip"},
      {"Abcdefghijkl mnopqrstuvwxyzabcdefghijklmnop", "Abcdefghijkl"},
      {"Abcdefghijk lmnopqrstuvwxyzabcdefghijklmnop", "Abcdefghijk lmnopqrstuvwxyzabcdef"},
      {" \t\n ", ""},
      {"  spaced\tout   title ", "spaced out title"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_chat_title(c.input), c.expected) << c.input;
  // Code points, not bytes.
  std::string accented = repeat("\xC3\xA9", 40);
  EXPECT_EQ(fit_chat_title(accented), repeat("\xC3\xA9", 33));
}

// The limit counts the text before the dots, so a clipped text of 1200 comes out 1203 long. In the
// last case the first six characters are "aaaaa ", and the trailing space is dropped before the
// dots are added.
TEST(ChatTitles, ClipTitleContext) {
  EXPECT_EQ(clip_title_context(std::string(1300, 'a')), std::string(1200, 'a') + "...");
  EXPECT_EQ(clip_title_context(std::string(1200, 'a')), std::string(1200, 'a'));
  EXPECT_EQ(clip_title_context("one\ntwo\r\n  three"), "one two three");
  EXPECT_EQ(clip_title_context(std::string(5, 'a') + " " + std::string(10, 'b'), 6), "aaaaa...");
}

// The fixed line count is what guards the quoting: a line break kept from "Plan\nmy trip" would
// push every later line down and break the indexes below.
TEST(ChatTitles, PromptQuotesBothTextsOnOneLineEach) {
  std::string prompt = build_chat_title_prompt("Plan\nmy trip", std::string(1300, 'x'));
  std::vector<std::string> lines = split(prompt, "\n");
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "Generate a concise title for this chat's first exchange.");
  EXPECT_EQ(lines[5], "- Keep it under 33 characters so it fits in a compact sidebar.");
  EXPECT_EQ(lines[12], "User message:");
  EXPECT_EQ(lines[13], "Plan my trip");
  EXPECT_EQ(lines[16], std::string(1200, 'x') + "...");
  EXPECT_EQ(lines[18], "Title:");
  EXPECT_NE(prompt.back(), '\n');
}

TEST(ChatTitles, CleanGeneratedTitle) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // Prefixes, closing punctuation and quotes are stripped without looking at the meaning, so "3.5
  // mm" loses "3." as if it were a list number. Whatever remains is compared with the default
  // names regardless of case, so "- New Conversation." yields no title.
  const std::vector<Case> cases = {
      {"Title: \"Sourdough starter basics\"", "Sourdough starter basics"},
      {"1. Trip planning to Rome.", "Trip planning to Rome"},
      {"Conversation title - Tax deadlines 2025", "Tax deadlines 2025"},
      {"\n\n  Chat title = Budget spreadsheet help!!\nmore", "Budget spreadsheet help"},
      {"- New Conversation.", std::nullopt},
      {"Untitled", std::nullopt},
      {"**Title:** Garden plan", "Title:** Garden plan"},
      {"3.5 mm audio jack wiring", "5 mm audio jack wiring"},
      {"He said \"hi\"", "He said \"hi"},
      {"<|channel>thought\nthinking hard<channel|>", std::nullopt},
      {"", std::nullopt},
      {"   \r\n  ", std::nullopt},
      {"Title:", std::nullopt},
      {"A very long model title that keeps going and going", "A very long model title that"},
      {"Crisp\r\nsecond line", "Crisp"},
      // Bidirectional controls go before the title is cut and fitted.
      {"Invoice \u202efdp.exe\u202c", "Invoice fdp.exe"},
      {"\u2066Title: \u2067Rome trip\u2069.\u2069", "Rome trip"},
      {"\u202e\u2066\u2069\u202c", std::nullopt},
      // Tool text is no title, whole or only its first line.
      {"WEB_SEARCH: {\"query\":\"news", std::nullopt},
      {"NO_SEARCH", std::nullopt},
      {"NO\nNO_SEARCH\nRome trip", "Rome trip"},
      {"WEB_SEARCH:\n{\"query\": \"x\"}\nRome trip", "Rome trip"},
      {"No_search for Rome", "No_search for Rome"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_generated_chat_title(c.output), c.expected) << c.output;
  }
}

}  // namespace
}  // namespace kestrane
