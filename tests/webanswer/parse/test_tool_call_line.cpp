#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

WebSearchRequestPayload payload(std::string query, std::string mode, bool explicit_mode) {
  return {std::move(query), std::move(mode), explicit_mode};
}

TEST(ToolCallLine, ReadsTheFirstRequestLine) {
  struct Case {
    std::string text;
    std::optional<WebSearchRequestPayload> expected;
  } cases[] = {
      {"web_search: weather in Oslo", payload("weather in Oslo", "uncertain", false)},
      {"Let me check.\n  WEB_SEARCH: {\"query\": \" tides \"}",
       payload("tides", "uncertain", false)},
      {"```json\nWEB_SEARCH: {\"query\": \"fenced\"}\n```", payload("fenced", "uncertain", false)},
      // A request whose object goes on past its line, and pieces of a token before it.
      {"WEB_SEARCH:\n{\"query\": \"tides\"}", payload("tides", "uncertain", false)},
      {"WEB_SEARCH: {\n  \"query\": \"tides\",\n  \"review_mode\": \"synthesis\"\n}",
       payload("tides", "synthesis", true)},
      {"WEB\nWEB_SEARCH: {\"query\": \"tides\"}", payload("tides", "uncertain", false)},
      {"NO_SEARCH\nWEB_SEARCH: tides", payload("tides", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": \"Single-Fact\", \"extra\": 1}",
       payload("q", "single_fact", true)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": \"UNCERTAIN\"}",
       payload("q", "uncertain", true)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": \"broad\"}",
       payload("q", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": 2}", payload("q", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": NaN}", payload("q", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"a\", \"query\": \"b\"}", payload("b", "uncertain", false)},
      {"WEB_SEARCH: [\"a list\"]", payload("[\"a list\"]", "uncertain", false)},
      {"WEB_SEARCH: \"quoted\"", payload("\"quoted\"", "uncertain", false)},
      {"WEB_SEARCH: https://example.com/a:b",
       payload("https://example.com/a:b", "uncertain", false)},
      // Not requests, or unusable ones.
      {"", std::nullopt},
      {"no marker at all", std::nullopt},
      {"I would run WEB_SEARCH: x here", std::nullopt},
      {"`WEB_SEARCH: x`", std::nullopt},
      {"WEB_SEARCH:", std::nullopt},
      {"WEB_SEARCH:   \t", std::nullopt},
      {"WEB_SEARCH: {\"query\": \"   \"}", std::nullopt},
      {"WEB_SEARCH: {\"query\": 7}", std::nullopt},
      {"WEB_SEARCH: {\"q\": \"x\"}", std::nullopt},
      {"WEB_SEARCH: {\"query\": \"x\"} trailing", std::nullopt},
      {"WEB_SEARCH: {\"query\": \"x\"\nWEB_SEARCH: second", std::nullopt},
      // Code, not a request.
      {"```\nWEB_SEARCH: fenced query\n```", std::nullopt},
      {"```\nWEB_SEARCH: {\"query\": \"x\"}\nprint(1)\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_web_search_request_payload(c.text), c.expected) << c.text;
    const std::optional<std::string> query = extract_web_search_request(c.text);
    EXPECT_EQ(query.has_value(), c.expected.has_value()) << c.text;
    if (query && c.expected) {
      EXPECT_EQ(*query, c.expected->query);
    }
  }
}

TEST(ToolCallLine, CutsLongQueriesTo300CodePoints) {
  const std::string long_query(400, 'x');
  auto plain = extract_web_search_request_payload("WEB_SEARCH: " + long_query);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->query, std::string(300, 'x'));
  auto json = extract_web_search_request_payload("WEB_SEARCH: {\"query\": \"" + long_query + "\"}");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->query, std::string(300, 'x'));
  // The cut comes after trimming, so it may end in white space.
  const std::string spaced = std::string(299, 'y') + " z";
  auto cut = extract_web_search_request_payload("WEB_SEARCH: {\"query\": \"" + spaced + "\"}");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->query, std::string(299, 'y') + " ");
}

TEST(ToolCallLine, PayloadJsonKeepsKeyOrder) {
  auto found = extract_web_search_request_payload(
      "WEB_SEARCH: {\"review_mode\": \"synthesis\", \"query\": \"q\"}");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_json().dump(),
            R"({"query":"q","review_mode":"synthesis","review_mode_explicit":true})");
}

TEST(ToolCallLine, MarkerCaseUsesFullUpperCasing) {
  // U+017F (long s) upper-cases to S, as the reader's upper-casing does.
  auto found = extract_web_search_request_payload(
      "web_\xC5\xBF"
      "earch: q");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->query, "q");
}

TEST(ToolCallLine, ToolLinesAndTheProseNearestThem) {
  const std::string object = R"({"query":"gala"})";
  struct Case {
    std::string line;
    bool tool_line;
  } cases[] = {
      // The token, then a colon (whatever follows it), a "{", the end of the line or a
      // decision word.
      {"WEB_SEARCH: " + object, true},
      {R"(WEB_SEARCH: {"query":"x")", true},
      {R"(WEB_SEARCH: {"query")", true},
      {"WEB_SEARCH: {", true},
      {"WEB_SEARCH:", true},
      {"  web_search: gala", true},
      {"No_Search:", true},
      {"WEB_SEARCH : gala", true},
      {"WEB_SEARCH {\"query\": \"gala\"}", true},
      {"`WEB_SEARCH`: gala", true},
      {"WEB_SEARCH", true},
      {"NO_SEARCH", true},
      {" NO_SEARCH . ", true},
      {"WEB_SEARCH SYNTHESIS", true},
      {"WEB_SEARCH SINGLE_FACT: " + object, true},
      {"web_search synthesis.", true},
      {"NO_SEARCH I can answer this.", true},
      {"WEBWEB_SEARCH: " + object, true},
      {"WEB_WEB_SEARCH", true},
      {"WEB_SEARCH_SEARCH: " + object, true},
      {"NONO_SEARCH SYNTHESIS", true},
      {"NO_WEB_SEARCH:", true},
      {"web_\xC5\xBF"
       "earch: gala",
       true},
      // Such a word inside a line or a longer token, a call, or no decision after it.
      {"Define it as `def web_search(query):` and call it.", false},
      {"The flag is KESTRANE_WEB_SEARCH: set it to 1.", false},
      {"KESTRANE_WEB_SEARCH: 1", false},
      {"EnableWeb_Search(true): turns it on [1].", false},
      {"Arduino_search(): lists the boards [1].", false},
      {R"(web_search("q"))", false},
      {"WEB_SEARCH(query): runs one search", false},
      {"NO_SEARCHING: a made-up word", false},
      {"WEB_SEARCH2: gala", false},
      {"WEB_SEARCH is the router's word for a search.", false},
      {"`WEB_SEARCH` is the router's word.", false},
      {"NO_SEARCH. The answer follows.", false},
      {"WEB_SEARCH 2026", false},
      {"WEBSEARCH: gala", false},
      {"NOSEARCH: gala", false},
      {"Web-search: gala", false},
      {"WEB SEARCH: gala", false},
      {"I ran a web search: nothing new.", false},
      {"Note: the router said NO_SEARCH", false},
      {"No, it is not.", false},
      {"WEB", false},
      {"NO", false},
      {"SEARCH", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_tool_line(c.line), c.tool_line) << c.line;
    EXPECT_EQ(holds_tool_text("The gala starts in May [1].\r\n" + c.line), c.tool_line) << c.line;
    EXPECT_EQ(without_tool_text("A.\n" + c.line), c.tool_line ? "A.\n" : "A.\n" + c.line) << c.line;
  }
  // Every line the reader takes as a request is a tool line.
  for (const char* request : {"WEB_SEARCH: gala", "web_search: {\"query\": \"gala\"}"}) {
    ASSERT_TRUE(extract_web_search_request_payload(request)) << request;
    EXPECT_TRUE(is_tool_line(request)) << request;
  }
  // A line ends at any line break; a bare marker before it is a line of its own.
  EXPECT_TRUE(is_tool_line("WEB_SEARCH\n: gala"));
  EXPECT_TRUE(holds_tool_text("The answer [1].\rWEB_SEARCH"));
  EXPECT_FALSE(holds_tool_text("The answer [1]. WEB_SEARCH: gala"));
}

TEST(ToolCallLine, TheStartOfALineIsDecidedByWhatComesNext) {
  using enum ToolLineStart;
  struct Case {
    std::string so_far;
    ToolLineStart start;
  } cases[] = {
      {"", UNDECIDED},
      {"  ", UNDECIDED},
      {"`", UNDECIDED},
      {"W", UNDECIDED},
      {"WEB", UNDECIDED},
      {"web_sea", UNDECIDED},
      {"No", UNDECIDED},
      {"Now", UNDECIDED},  // NO, then a beginning of WEB
      {"NO_SEARCH", UNDECIDED},
      {"WEB_SEARCH ", UNDECIDED},
      {"WEB_SEARCH S", UNDECIDED},
      {"WEB_SEARCH sy", UNDECIDED},
      {"WEB_SEARCH SYNTHESIS", UNDECIDED},
      {"WEB_SEARCH.", UNDECIDED},
      {"WEB_SEARCH:", TOOL_LINE},
      {"WEB_SEARCH {", TOOL_LINE},
      {"NO_SEARCH SYNTHESIS ", TOOL_LINE},
      {"No,", PROSE},
      {"No ", PROSE},
      {"Nowh", PROSE},
      {"NO_SEARCHI", PROSE},
      {"WEB_SEARCH(", PROSE},
      {"WEB_SEARCH Su", PROSE},
      {"WEB_SEARCH. T", PROSE},
      {"D", PROSE},
      {"Arduino", PROSE},
      {"KESTRANE", PROSE},
      {"`web_search(", PROSE},
      {"- WEB_SEARCH", PROSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_line_start(c.so_far), c.start) << c.so_far;
  }
}

// What the hold shows of a text fed one character at a time, what it keeps, and how much had
// arrived when it first showed anything (0: not before the end).
struct Held {
  std::string shown;
  std::string held;
  bool found_tool_line = false;
  size_t fed_before_first_shown = 0;
};

Held hold_text(ToolLineHold::Mode mode, const std::string& text) {
  ToolLineHold hold(mode);
  Held out;
  for (size_t at = 0; at < text.size(); ++at) {
    out.shown += hold.add(text.substr(at, 1));
    if (out.fed_before_first_shown == 0 && !out.shown.empty()) out.fed_before_first_shown = at + 1;
  }
  out.shown += hold.finish();
  out.held = hold.held();
  out.found_tool_line = hold.found_tool_text();
  return out;
}

TEST(ToolLineHold, ProseGoesAtOnceAndAToolLineIsKeptWithWhatFollows) {
  const std::string filler(800, 'a');
  struct Case {
    std::string text;
    std::string shown;
    size_t fed_before_first_shown;  // characters; 0 when nothing showed before the end
  } cases[] = {
      {"Define it as `def web_search(query):` and call it.",
       "Define it as `def web_search(query):` and call it.", 1},
      {"No, it is not.", "No, it is not.", 3},
      {"Now then.", "Now then.", 4},
      {"The flag is KESTRANE_WEB_SEARCH: set it to 1.",
       "The flag is KESTRANE_WEB_SEARCH: set it to 1.", 1},
      {"Arduino_search(): lists the boards [1].", "Arduino_search(): lists the boards [1].", 1},
      {"WEB", "WEB", 0},  // shown when the text ends
      {"NO", "NO", 0},
      {"WEB_SEARCH\nThe answer [1].", "", 0},
      {"WEB_SEARCH SYNTHESIS\nThe answer [1].", "", 0},
      {"WEB_SEARCH: {\"query\":\"x\"\nSome text [1].", "", 0},
      {"WEB_SEARCH: {\"query\"\n\nThe answer [1].", "", 0},
      {"WEB_SEARCH: {" + filler, "", 0},
      {"\n\n  NO_SEARCH", "", 0},
      {"The gala starts [1].\n\nWEB_SEARCH\nMore [2].", "The gala starts [1].\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const Held held = hold_text(ToolLineHold::Mode::END_AT_TOOL_TEXT, c.text);
    EXPECT_EQ(held.shown, c.shown);
    EXPECT_EQ(held.shown + held.held, c.text);
    EXPECT_EQ(held.found_tool_line, c.shown != c.text);
    EXPECT_EQ(held.fed_before_first_shown, c.fed_before_first_shown);
  }
}

// Dropping loses only tool text, and tool text is a block: the pieces of a token before a tool
// line and the lines of a request's JSON after it go with it, and a fenced block is code unless
// it holds only a request. Fed a byte at a time, so every piece may cut a code point.
TEST(ToolLineHold, ToolTextIsDroppedAsAWholeBlockAndCodeStaysWhole) {
  const std::string request = R"({"query": "x"})";
  const std::string code = "```py\nWEB_SEARCH: true\n\n```";
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      // Tool lines alone.
      {"NO_SEARCH\nThe capital of France is Paris.", "The capital of France is Paris."},
      {"Paris.\r\nWEB_SEARCH: {\"query\":\"x\"}\r\nMore.", "Paris.\r\nMore."},
      {"Paris.\nNO_SEARCH", "Paris.\n"},
      {"NO_SEARCH", ""},
      {"def web_search(query):\n    return NO_SEARCH\n",
       "def web_search(query):\n    return NO_SEARCH\n"},
      // Pieces of a token before a tool line, and pieces that are an answer.
      {"WEB\nWEB_SEARCH: " + request, ""},
      {"NO\n\nNO_SEARCH\nParis is the capital.", "Paris is the capital."},
      {"web_\nNONO\nWEB_SEARCH: x\nParis.", "Paris."},
      {"  WEB\nWEB_SEARCH: x", ""},
      {"WEB \nWEB_SEARCH: x", "WEB \n"},
      {"No", "No"},
      {"No\nParis is the capital.", "No\nParis is the capital."},
      {"WEB\n\n```\nweb\n```", "WEB\n\n```\nweb\n```"},
      {"No.\nWEB_SEARCH: x", "No.\n"},
      // A request's JSON that goes on past its line.
      {"WEB_SEARCH:\n" + request + "\nParis.", "Paris."},
      {"WEB_SEARCH:\n\n" + request, ""},
      {"WEB_SEARCH: {\n\"query\": \"x\"}\nParis.", "Paris."},
      {"WEB_SEARCH: {\"query\": \"a } {\\\" b\",\n\"review_mode\": \"synthesis\"}\nParis.",
       "Paris."},
      {"Paris.\nWEB_SEARCH: {\"query\":\n\"x\"", "Paris.\n"},
      {"WEB_SEARCH:\nParis.", "Paris."},
      {"WEB_SEARCH\n" + request, ""},
      // Fenced blocks.
      {code, code},
      {"Set it:\n```\nweb_search: true\nWEB_SEARCH: x\n```\nDone.",
       "Set it:\n```\nweb_search: true\nWEB_SEARCH: x\n```\nDone."},
      {"```json\nWEB_SEARCH: " + request + "\n```\nParis.", "Paris."},
      {"Intro.\n```\nWEB_SEARCH:\n" + request + "\n```", "Intro.\n"},
      {"```\nWEB_SEARCH: " + request, ""},
      {"```\nWEB_SEARCH: " + request + "\nprint(1)\n```",
       "```\nWEB_SEARCH: " + request + "\nprint(1)\n```"},
      {"```\nWEB_SEARCH: {\"q\": 1}\n```", "```\nWEB_SEARCH: {\"q\": 1}\n```"},
      {"```\nWEB_SEARCH: " + request + " trailing\n```",
       "```\nWEB_SEARCH: " + request + " trailing\n```"},
      {"```\ncode\n```\nWEB_SEARCH: x", "```\ncode\n```\n"},
      {"~~~\nNO_SEARCH\n~~~", "~~~\nNO_SEARCH\n~~~"},
      // A line break of any kind ends the line before a tool line, cut or not.
      {"Paris.\xE2\x80\xA8WEB_SEARCH: x", "Paris.\xE2\x80\xA8"},
      {"Paris.\r\nWEB\r\nWEB_SEARCH: x", "Paris.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Held held = hold_text(ToolLineHold::Mode::DROP_TOOL_TEXT, c.text);
    EXPECT_EQ(held.shown, c.shown);
    EXPECT_EQ(held.held, "");
    EXPECT_EQ(held.found_tool_line, c.shown != c.text);
    EXPECT_EQ(without_tool_text(c.text), c.shown);
    EXPECT_EQ(holds_tool_text(c.text), c.shown != c.text);
    // Held for good instead, the tool text and all after it stay back.
    const Held ended = hold_text(ToolLineHold::Mode::END_AT_TOOL_TEXT, c.text);
    EXPECT_EQ(ended.shown + ended.held, c.text);
    EXPECT_TRUE(c.shown.starts_with(ended.shown)) << ended.shown;
    EXPECT_EQ(ended.found_tool_line, c.shown != c.text);
  }
}

// Code streams as it comes; only the opening fence waits for the line after it.
TEST(ToolLineHold, CodeIsReleasedAsSoonAsItCannotBeARequest) {
  const Held held = hold_text(ToolLineHold::Mode::END_AT_TOOL_TEXT, "```py\nprint(1)\n```");
  EXPECT_EQ(held.shown, "```py\nprint(1)\n```");
  EXPECT_EQ(held.fed_before_first_shown, std::string("```py\np").size());
}

}  // namespace
}  // namespace kestrane
