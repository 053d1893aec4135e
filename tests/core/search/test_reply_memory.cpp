// What a hostile provider reply costs: each search runs in a forked child that measures its
// own peak resident memory around the call, against a stand-in that sends replies of the
// shapes that cost the most to parse, just within the reply cap and far over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/provider_http.h"
#include "backend/core/web_search.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/support/forked_check.h"
#include "tests/support/peak_memory.h"

namespace kestrane {
namespace {

using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

// Growth of peak resident memory allowed for one search, in bytes.
constexpr long long MOST_GROWTH = 64'000'000;
// Sixteen times the 1048576-byte reply cap, so a client that read the whole body before checking
// its size would show it in the measured growth.
constexpr size_t OVER_CAP = 16 * 1024 * 1024;

// `open` + `item` repeated (with `separator` between) + `close`, `bytes` long at most.
std::string repeated(const std::string& open, const std::string& item, const std::string& separator,
                     const std::string& close, size_t bytes) {
  std::string text = open;
  // Room for a separator and the closing text is counted before an item goes in, so the closing
  // text still fits. With a 12-byte opening, "{}" items, a comma, a 2-byte closing and a limit of
  // 20, two items fit and the text is 19 bytes long. The item must not be empty, or the text would
  // never grow and the loop never end.
  while (text.size() + separator.size() + item.size() + close.size() <= bytes) {
    // The first item follows the opening text directly; a leading comma would make the JSON shapes
    // invalid.
    if (text.size() > open.size()) text += separator;
    text += item;
  }
  return text + close;
}

struct Shape {
  const char* name;
  const char* provider;
  std::string body;
  std::string outcome;  // the search's result count, or its error
};

// Builds each shape twice, once filled up to the cap and once up to OVER_CAP. The small one must
// be parsed to its normal outcome, the large one must fail with the size error whatever it
// contains.
std::vector<Shape> shapes() {
  const std::string ddg_result =
      "<div class=\"result results_links\"><a class=\"result__a\" href=\"https://e.com/\">t</a>"
      "<a class=\"result__snippet\">s</a></div>";
  const std::string too_large = "OSError: reply is larger than 1048576 bytes";
  std::vector<Shape> out;
  for (size_t bytes : {PROVIDER_REPLY_BYTES, OVER_CAP}) {
    const bool fits = bytes == PROVIDER_REPLY_BYTES;
    out.push_back({"empty objects", "searxng", repeated("{\"results\":[", "{}", ",", "]}", bytes),
                   fits ? "0 results" : too_large});
    // Rows that are no objects fail the search once the whole reply is read.
    const std::string not_rows = "ValueError: search result row was not a JSON object";
    out.push_back({"empty strings", "searxng", repeated("{\"results\":[", "\"\"", ",", "]}", bytes),
                   fits ? not_rows : too_large});
    out.push_back({"numbers", "searxng", repeated("{\"results\":[", "0", ",", "]}", bytes),
                   fits ? not_rows : too_large});
    out.push_back({"nested lists", "searxng",
                   repeated("{\"results\":[", "[[[[[[[[[[]]]]]]]]]]", ",", "]}", bytes),
                   fits ? not_rows : too_large});
    // The page holds far more than five results; five is the limit the test passes to the search.
    out.push_back({"results", "duckduckgo", repeated("<html><body>", ddg_result, "", "", bytes),
                   fits ? "5 results" : too_large});
    out.push_back({"attributes", "duckduckgo", repeated("<div ", "a", " ", ">", bytes),
                   fits ? "0 results" : too_large});
    out.push_back({"class attributes", "duckduckgo", repeated("<div ", "class", " ", ">", bytes),
                   fits ? "0 results" : too_large});
    // Each item ends a run of title text with another opening tag, and neither the div nor the
    // link is ever closed.
    out.push_back(
        {"title pieces", "duckduckgo",
         repeated("<div class=\"result results_links\"><a class=\"result__a\" href=\"x\">", "a<b>",
                  "", "", bytes),
         fits ? "0 results" : too_large});
  }
  return out;
}

TEST(ProviderReplyMemory, AHostileReplyCostsAtMost64MB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and pads every block";
#endif
  const std::vector<Shape> cases = shapes();
  // The handler answers with whatever shape this points to, so it is set before each search
  // starts. The vector is const and outlives the server, which keeps the pointers valid.
  const Shape* serving = nullptr;
  TestHttpServer server("127.0.0.1", [&](const TestRequest&, TestConnection& connection) {
    connection.write(testing::http_response(200, "OK", {}, serving->body));
  });
  auto env = testing::make_test_environment();
  WebSearchEndpoints endpoints{server.base_url(), server.base_url(), server.base_url()};
  for (const Shape& shape : cases) {
    SCOPED_TRACE(std::string(shape.provider) + ", " + shape.name + ", " +
                 std::to_string(shape.body.size()) + " bytes");
    serving = &shape;
    WebSearch client(shape.provider, std::nullopt, server.base_url(), endpoints, env);
    // The child starts from a copy of this process and its allocations end with it, so one shape's
    // memory does not count towards the next. Only a string comes back, so growth and outcome
    // travel in one text.
    const std::string answer = testing::run_forked([&]() -> std::string {
      if (!testing::reset_peak_resident()) return "no reset";
      // Read after the reset, so that the difference covers the search and not the building of the
      // large bodies.
      const long long before = testing::peak_resident_bytes().value_or(0);
      std::string outcome;
      try {
        outcome = std::to_string(client.search("q", 5).size()) + " results";
      } catch (const std::exception& error) {
        // Expected errors are part of the outcome, in the same "type: message" form that the
        // shapes list.
        outcome = error_text(error);
      }
      const long long grown = testing::peak_resident_bytes().value_or(0) - before;
      return std::to_string(grown) + " " + outcome;
    });
    if (answer == "no reset") GTEST_SKIP() << "the kernel keeps the peak memory unreset";
    // Only the first blank separates the two parts, as the outcome has blanks of its own: "5000000
    // 5 results" splits into 5000000 and "5 results".
    const size_t blank = answer.find(' ');
    ASSERT_NE(blank, std::string::npos) << answer;
    const long long grown = std::stoll(answer.substr(0, blank));
    EXPECT_EQ(answer.substr(blank + 1), shape.outcome);
    EXPECT_LE(grown, MOST_GROWTH);
    std::cout << shape.provider << ", " << shape.name << ", " << shape.body.size() << " bytes: +"
              << grown / 1000000.0 << " MB\n";
  }
}

}  // namespace
}  // namespace kestrane
