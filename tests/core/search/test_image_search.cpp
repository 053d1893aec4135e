/*
 * Checks image search at two levels: the functions that pull a vqd token out of page text and turn
 * a parsed JSON reply into SearchImage values, and whole searches against a local TLS server. A
 * whole search takes two requests: the first loads a page that holds the token, the second sends
 * that token to /i.js and gets the rows as JSON. The ImageSearch fixture answers both from fields
 * that a test may change between searches, under the mutex its handler also takes.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/image_search.h"
#include "backend/core/web_search.h"
#include "tests/core/fetch/fetch_fixture.h"

namespace kestrane {
namespace {

using testing::error_of;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

TEST(ImageToken, Forms) {
  EXPECT_EQ(extract_duckduckgo_vqd("x vqd=\"4-123_ab\" y"), "4-123_ab");
  EXPECT_EQ(extract_duckduckgo_vqd("x vqd='4-9' y"), "4-9");
  EXPECT_EQ(extract_duckduckgo_vqd("/i.js?vqd=4-77&q=x"), "4-77");
  // An unquoted value runs past blanks, so the second vqd= becomes part of the first value; in the
  // case above it ends at the "&". A quoted value ends at its closing quote.
  EXPECT_EQ(extract_duckduckgo_vqd("vqd=first vqd=second"), "first vqd=second");
  EXPECT_EQ(extract_duckduckgo_vqd("vqd='a' and vqd='b'"), "a");
  EXPECT_FALSE(extract_duckduckgo_vqd("no token here"));
  // An empty quoted value counts as no token at all.
  EXPECT_FALSE(extract_duckduckgo_vqd("vqd=\"\""));
}

Json rows(const char* text) { return json_loads(text).value; }

TEST(ImageRows, DeduplicationAndLimits) {
  Json reply = rows(R"({"results":[
    {"title":"A &amp; B","image":" https://i/1 ","thumbnail":"https://t/1","url":"https://p/1","source":"S"},
    {"image":"https://i/1","thumbnail":"https://t/x"},
    {"thumbnail":"https://t/2"},
    {"image":"https://t/2"},
    {"title":"none"},
    {"image":0,"thumbnail":false},
    {"image":"https://i/3","thumbnail":null,"url":null},
    {"image":"https://i/4"}]})");
  std::vector<SearchImage> images = images_from_reply(reply, 10);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0], (SearchImage{"A & B", "https://i/1", "https://t/1", "https://p/1", "S"}));
  EXPECT_EQ(images[1], (SearchImage{"", "", "https://t/2", "", ""}));
  EXPECT_EQ(images[2].image_url, "https://i/3");
  EXPECT_EQ(images[2].thumbnail_url, "");
  EXPECT_EQ(images_from_reply(reply, 2).size(), 2u);
  EXPECT_EQ(images_from_reply(reply, 0).size(), 1u);  // the limit is tested after adding
  // A reply object without "results" is simply empty, while a reply that is a list is an error.
  EXPECT_TRUE(images_from_reply(rows("{}"), 4).empty());
  EXPECT_THROW(images_from_reply(rows("[]"), 4), ValueError);
}

TEST(ImageRows, CaptionsLoseBidirectionalControls) {
  Json reply = rows(R"({"results":[{"title":"Invoice \u202efdp.exe\u202c",
    "image":"https://i/1","source":"\u2066Ex&#x202E;ample\u2069"}]})");
  std::vector<SearchImage> images = images_from_reply(reply, 4);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].title, "Invoice fdp.exe");
  EXPECT_EQ(images[0].source, "Example");
}

// Image, thumbnail and page links keep their bidirectional controls (the implicit marks
// included) only percent-encoded; a link with one in its host is none, so an image with no
// other link goes.
TEST(ImageRows, LinksCarryBidirectionalControlsOnlyPercentEncoded) {
  // Row 2 loses its image and page links to controls in the host, the latter percent-encoded in
  // lower case, but stays for its thumbnail. Row 4 stays for its image alone. Rows 3 and 5 have a
  // control in both hosts and go, which leaves three images.
  Json reply = rows(R"({"results":[
    {"image":"https://i.test/\u202e/gpj.exe","thumbnail":"https://t.test/1?s=\u2066x\u2069",
     "url":"https://p.test/\u202e"},
    {"image":"https://i\u202e.test/2","thumbnail":"https://t.test/2","url":"https://p%e2%80%ae.test/"},
    {"image":"https://i\u202e.test/3","thumbnail":"https://t%E2%81%A9.test/3"},
    {"image":"https://i.test/\u200e\u061c","thumbnail":"https://t\u200f.test/4",
     "url":"https://p%D8%9C.test/?m=\u200f"},
    {"image":"https://i\u200e.test/5","thumbnail":"https://t%e2%80%8f.test/5"}]})");
  std::vector<SearchImage> images = images_from_reply(reply, 8);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], (SearchImage{"", "https://i.test/%E2%80%AE/gpj.exe",
                                    "https://t.test/1?s=%E2%81%A6x%E2%81%A9",
                                    "https://p.test/%E2%80%AE", ""}));
  EXPECT_EQ(images[1], (SearchImage{"", "", "https://t.test/2", "", ""}));
  EXPECT_EQ(images[2], (SearchImage{"", "https://i.test/%E2%80%8E%D8%9C", "", "", ""}));
}

class ImageSearch : public ::testing::Test {
 protected:
  // Guards page, page_status and json, which the handler reads while a test may be changing them.
  std::mutex mutex;
  std::string page = "<script>vqd=\"4-token\";</script>";
  int page_status = 200;
  std::string json =
      R"({"results":[{"image":"https://i/1"},{"image":"https://i/2"},{"image":"https://i/3"}]})";
  testing::TlsIdentity identity = testing::shared_pki().issue({}, {"127.0.0.1"});
  // Declared after the fields its handler uses, since members are built in this order and
  // destroyed in reverse: the server is gone before the strings and the mutex are.
  TestHttpServer server{"127.0.0.1",
                        [this](const TestRequest& request, TestConnection& connection) {
                          std::lock_guard<std::mutex> lock(mutex);
                          if (request.target.rfind("/i.js", 0) == 0) {
                            connection.write(testing::http_response(200, "OK", {}, json));
                          } else {
                            connection.write(testing::http_response(page_status, "S", {}, page));
                          }
                        },
                        &identity};
  std::shared_ptr<testing::PermissiveFetchEnvironment> env = testing::make_test_environment();
  WebSearch client(const std::string& provider) {
    return WebSearch(provider, std::nullopt, std::nullopt,
                     WebSearchEndpoints{server.base_url(), server.base_url(), server.base_url()},
                     env);
  }
};

TEST_F(ImageSearch, TwoStepsWithTheirRequests) {
  // The provider name matches in any case, the query is trimmed before it is encoded, and the
  // limit cuts the three rows to two.
  std::vector<SearchImage> images = client("DuckDuckGo").search_images("  red fox ", 2);
  ASSERT_EQ(images.size(), 2u);
  std::vector<TestRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "GET /?q=red+fox&iax=images&ia=images HTTP/1.1");
  EXPECT_EQ(requests[0].header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  // The vqd value is the one from the fixture's page, which shows that the second request depends
  // on the first.
  EXPECT_EQ(requests[1].request_line,
            "GET /i.js?l=us-en&o=json&q=red+fox&vqd=4-token&f=%2C%2C%2C&p=1 HTTP/1.1");
  EXPECT_EQ(requests[1].header("Accept"), "application/json, text/javascript, */*; q=0.01");
  EXPECT_EQ(requests[1].header("Referer"), server.base_url() + "/?q=red+fox&iax=images&ia=images");
  EXPECT_EQ(requests[1].header("User-Agent"), BROWSER_USER_AGENT);
}

TEST_F(ImageSearch, NothingForOtherProvidersOrBlankQueries) {
  EXPECT_TRUE(client("searxng").search_images("fox").empty());
  EXPECT_TRUE(client("brave").search_images("fox").empty());
  EXPECT_TRUE(client("duckduckgo").search_images(" \t ").empty());
  // Blank queries stop before the token page is asked for, as do the other providers.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ImageSearch, ChallengeAndMissingToken) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The page holds a challenge marker as well as a token; the marker must win, or the search
    // would go on with a token from a challenge page.
    page = "<div class=\"anomaly-modal\"></div> vqd=\"4-x\"";
    page_status = 202;
  }
  EXPECT_EQ(error_of<RuntimeError>([&] { client("duckduckgo").search_images("fox"); }),
            "DuckDuckGo returned a temporary challenge page");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The status is still 202, so here a 202 without challenge markup is no error: a missing token
    // gives an empty list after one request.
    page = "no token";
  }
  size_t before = server.requests().size();
  EXPECT_TRUE(client("duckduckgo").search_images("fox").empty());
  EXPECT_EQ(server.requests().size() - before, 1u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    page = "vqd='4-y'";
    // With a token found, the second request is sent, and its unreadable body raises an error
    // instead of giving an empty list.
    json = "not json";
  }
  error_of<JSONDecodeError>([&] { client("duckduckgo").search_images("fox"); });
}

}  // namespace
}  // namespace kestrane
