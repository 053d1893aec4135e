/*
 * Runs WebSearch for DuckDuckGo, Brave and SearXNG against local servers and checks both ends: the
 * exact requests sent, and the results or errors that come back. Most tests queue replies with the
 * Providers fixture's answer(), search, then read what the server recorded. Those records pile up
 * during a test, so several tests compare counts from before and after a search. The SearchStop
 * tests instead pass a stop function to search_with_stop and expect TransferStopped, whether the
 * stop comes before the search, during a held reply or in the pause before a retry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/core/provider_http.h"
#include "backend/core/web_search.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using testing::error_of;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

// Keeps the order in which the headers were sent, so a comparison fails on an added, missing or
// moved header alike.
std::vector<std::string> header_names(const TestRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

// Builds a result page with rows numbered from 1, so a test can tell which rows came back: row 2
// has "Title 2", "Snippet 2" and a link ending in /2.
std::string ddg_page(int count) {
  std::string html = "<html><body>";
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    html +=
        "<div class=\"result results_links web-result\"><a class=\"result__a\" "
        "href=\"https://example.com/" +
        n + "\">Title " + n + "</a><a class=\"result__snippet\">Snippet " + n + "</a></div>";
  }
  return html + "</body></html>";
}

// A TLS provider stand-in on 127.0.0.1 whose replies the test scripts in order.
class Providers : public ::testing::Test {
 protected:
  struct Reply {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Guards script and next, which the tests write and the server's handler reads.
  std::mutex mutex;
  std::vector<Reply> script;
  size_t next = 0;
  testing::TlsIdentity identity = testing::shared_pki().issue({"localhost"}, {"127.0.0.1"});
  // Declared after the script, the mutex and the identity it uses, so it is destroyed before them
  // and no handler can outlive its data.
  TestHttpServer server{
      "127.0.0.1",
      [this](const TestRequest&, TestConnection& connection) {
        // Sent once the script has run out: a 200 with an empty body. A search that makes more
        // requests than were scripted therefore gets an answer and shows up in the request count.
        Reply reply{200, "", {}};
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Copied under the lock, so that the lock is not held while the reply is written.
          if (next < script.size()) reply = script[next++];
        }
        connection.write(testing::http_response(reply.status, reply.status == 200 ? "OK" : "Status",
                                                reply.headers, reply.body));
      },
      &identity};
  // Passed to each client as it is made, so a test that wants other time-outs replaces it before
  // calling client().
  std::shared_ptr<testing::PermissiveFetchEnvironment> env = testing::make_test_environment();

  WebSearchEndpoints endpoints() const {
    return WebSearchEndpoints{server.base_url(), server.base_url(), server.base_url()};
  }
  WebSearch client(const std::string& provider, std::optional<std::string> key = std::nullopt,
                   std::optional<std::string> searxng = std::nullopt) {
    return WebSearch(provider, key, searxng, endpoints(), env);
  }
  // Drops replies left over from an earlier step and starts again at the first one. The server's
  // recorded requests stay.
  void answer(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex);
    script = std::move(replies);
    next = 0;
  }
};

TEST_F(Providers, DuckDuckGoRequestAndResults) {
  answer({{200, ddg_page(3), {{"Content-Type", "text/html"}}}});
  // Shows the encoding of the query: the é goes out as its two UTF-8 bytes, %C3%A9, the "&" as %26
  // so that it does not start a new parameter, and blanks as "+".
  std::vector<SearchResult> results = client("DuckDuckGo").search("café & tea", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (SearchResult{"Title 1", "https://example.com/1", "Snippet 1", ""}));
  ASSERT_EQ(server.requests().size(), 1u);
  TestRequest request = server.requests()[0];
  EXPECT_EQ(request.request_line, "GET /html/?q=caf%C3%A9+%26+tea HTTP/1.1");
  EXPECT_EQ(header_names(request),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Language",
                                      "Accept-Encoding", "Connection"}));
  EXPECT_EQ(request.header("User-Agent"), BROWSER_USER_AGENT);
  EXPECT_EQ(request.header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(request.header("Accept-Language"), "en-US,en;q=0.9");
  // Any other provider name is DuckDuckGo too; a limit of 0 gives nothing.
  answer({{200, ddg_page(3), {}}});
  EXPECT_TRUE(client("anything").search("x", 0).empty());
}

TEST_F(Providers, DuckDuckGoRetriesOnceAfterAChallengeOrA202) {
  const std::string challenge = "<form id=\"challenge-form\"></form>";
  struct Case {
    std::vector<Reply> replies;
    std::string error;  // "" = results expected
  };
  // The second reply decides the outcome. A challenge followed by an empty 202 reports the 202,
  // and two 202s of which the second has challenge text report the challenge, so the text outranks
  // the status.
  std::vector<Case> cases = {
      {{{202, "", {}}, {200, ddg_page(1), {}}}, ""},
      {{{202, "", {}}, {202, "", {}}},
       "DuckDuckGo returned HTTP 202, likely a temporary rate-limit/challenge response"},
      {{{200, challenge, {}}, {202, "", {}}},
       "DuckDuckGo returned HTTP 202, likely a temporary rate-limit/challenge response"},
      {{{202, challenge, {}}, {202, "Unfortunately, Bots use DuckDuckGo too", {}}},
       "DuckDuckGo returned a temporary challenge page"},
  };
  for (const Case& c : cases) {
    answer(c.replies);
    size_t before = server.requests().size();
    if (c.error.empty()) {
      EXPECT_EQ(client("duckduckgo").search("q").size(), 1u);
    } else {
      EXPECT_EQ(error_of<RuntimeError>([&] { client("duckduckgo").search("q"); }), c.error);
    }
    // One retry and no more, whether the second reply helps or not.
    EXPECT_EQ(server.requests().size() - before, 2u);
  }
  // Other error statuses are not retried: a 403 fails the search after a single request.
  answer({{403, "no", {}}});
  size_t before = server.requests().size();
  EXPECT_EQ(error_of<HTTPError>([&] { client("duckduckgo").search("q"); }),
            "HTTP Error 403: Status");
  EXPECT_EQ(server.requests().size() - before, 1u);
}

TEST_F(Providers, DuckDuckGoPausesOneAndAHalfSeconds) {
  FetchTimeouts timeouts = testing::short_timeouts();
  // Puts the default pause back among the test time-outs, since the length of the real pause is
  // what this test measures.
  timeouts.duckduckgo_retry_pause_seconds = FetchTimeouts{}.duckduckgo_retry_pause_seconds;
  env = testing::make_test_environment(timeouts);
  answer({{202, "", {}}, {200, ddg_page(1), {}}});
  ScopedClockOverride clock(std::chrono::system_clock::now());
  EXPECT_EQ(client("duckduckgo").search("q").size(), 1u);
  // One entry means a single pause, before the retry, and none after the reply that succeeds.
  EXPECT_EQ(clock.pauses_ms(), std::vector<double>{1500.0});
}

TEST_F(Providers, BraveRequestCutThenFilter) {
  std::string rows =
      R"({"web":{"results":[{"title":"A &amp; b","url":"https://a","description":" one  two "},)"
      R"({"title":"B","url":""},{"title":"C","url":"https://c"},{"title":"D","url":"https://d"},)"
      R"({"title":"E","url":"https://e"}]}})";
  answer({{200, rows, {{"Content-Type", "application/json"}}}});
  // The limit is applied before unusable rows are dropped. Of five rows the first three, A, B and
  // C, are taken; B has an empty link and goes, and D does not move up, so two results remain.
  std::vector<SearchResult> results = client("Brave", "secret-key").search("a b", 3);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (SearchResult{"A & b", "https://a", "one two", ""}));
  EXPECT_EQ(results[1].title, "C");
  EXPECT_EQ(results[1].snippet, "");
  TestRequest request = server.requests().back();
  EXPECT_EQ(request.request_line, "GET /res/v1/web/search?q=a+b&count=3 HTTP/1.1");
  EXPECT_EQ(header_names(request),
            (std::vector<std::string>{"Host", "Accept", "X-Subscription-Token", "Accept-Encoding",
                                      "Connection"}));
  EXPECT_EQ(request.header("X-Subscription-Token"), "secret-key");

  // A reply without a "web" part is an empty result and no error. The limit of 25 goes out as
  // count=10.
  answer({{200, R"({"query":{}})", {}}});
  EXPECT_TRUE(client("brave", "k").search("q", 25).empty());
  EXPECT_EQ(server.requests().back().request_line, "GET /res/v1/web/search?q=q&count=10 HTTP/1.1");
}

TEST_F(Providers, BraveWithoutKeySendsNothing) {
  // An unset key and an empty one must fail alike.
  for (std::optional<std::string> key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(error_of<RuntimeError>([&] { client("brave", key).search("q"); }),
              "BRAVE_SEARCH_API_KEY is not set");
  }
  EXPECT_EQ(error_of<RuntimeError>([&] { client("searxng").search("q"); }),
            "SEARXNG_URL is not set");
  // Checked once at the end for all the searches above, including the SearXNG one without an
  // address.
  EXPECT_EQ(server.connections(), 0);
}

// A SEARXNG_URL with a user name, a password or login options is not used: every search
// says why and sends nothing. An "@" past the host, or the setting under another provider,
// is no such address.
TEST_F(Providers, SearxngAddressWithCredentialsIsNotUsed) {
  const std::string unused =
      "SEARXNG_URL is not used: it holds a user name or password, which are never sent";
  // The server's address without its scheme, so that the cases can put a user name or password in
  // front of the host.
  const std::string host = server.base_url().substr(server.base_url().find("//") + 2);
  struct Case {
    std::string provider;
    std::string url;
    bool unused;
  };
  // The first six hold something before an "@" that ends the login part, or just that "@": an
  // empty user name is enough. In the seventh the "@" signs come after the host, in path, query
  // and fragment, where they are ordinary characters. The last two carry credentials but belong to
  // providers that do not use this setting.
  const std::vector<Case> cases = {
      {"searxng", "https://kestrel:hunter2@" + host, true},
      {"searxng", "https://kestrel@" + host + "/", true},
      {"searxng", "https://:hunter2@" + host, true},
      {"searxng", "https://@" + host, true},
      {"searxng", "https://kestrel;AUTH=*@" + host, true},
      {"SearXNG", "https://kestrel:hunter2@" + host, true},
      {"searxng", "https://" + host + "/path@here?q=a@b#c@d", false},
      {"searxng", "https://" + host, false},
      {"duckduckgo", "https://kestrel:hunter2@" + host, false},
      {"brave", "https://kestrel:hunter2@" + host, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.url);
    const std::optional<std::string> said = unused_provider_address_reason(c.provider, c.url);
    EXPECT_EQ(said.has_value(), c.unused);
    // The mixed-case name is checked for having a reason and then stops here; only rows spelled
    // "searxng" go on to a search.
    if (!c.unused || c.provider != "searxng") continue;
    EXPECT_EQ(*said, unused);
    const int before = server.connections();
    EXPECT_EQ(error_of<RuntimeError>([&] { client(c.provider, std::nullopt, c.url).search("q"); }),
              unused);
    // The count stands still, so the address was refused before a connection was opened.
    EXPECT_EQ(server.connections(), before);
  }
  EXPECT_FALSE(unused_provider_address_reason("searxng", std::nullopt));
}

TEST_F(Providers, BadRepliesRaiseValueAndOsKinds) {
  answer({{200, "", {}}});
  error_of<JSONDecodeError>([&] { client("brave", "k").search("q"); });
  // The eight characters before the bad byte, from the brace to the opening quote of the value,
  // take positions 0 to 7, hence position 8 in the message. The bytes are checked as UTF-8 before
  // they are read as JSON.
  answer({{200, "{\"web\":\"\xff\"}", {}}});
  EXPECT_EQ(error_of<UnicodeDecodeError>([&] { client("brave", "k").search("q"); }),
            "'utf-8' codec can't decode byte 0xff in position 8");
  // Valid JSON of the wrong kind: the outermost value has to be an object.
  answer({{200, "[1, 2]", {}}});
  error_of<ValueError>([&] { client("brave", "k").search("q"); });
  // One byte over the cap is enough to be refused for its size; the blanks would otherwise fail as
  // JSON.
  answer({{200, std::string(PROVIDER_REPLY_BYTES + 1, ' '), {}}});
  EXPECT_EQ(error_of<OSError>([&] { client("brave", "k").search("q"); }),
            "reply is larger than 1048576 bytes");
  // One header line over libcurl's limit, which it reports as "Out of memory".
  for (const char* provider : {"brave", "duckduckgo"}) {
    SCOPED_TRACE(provider);
    // The value alone is 100 bytes over the 102400 limit, and the error must name that limit
    // instead of passing on the memory message.
    answer({{200, "{}", {{"X-Filler", std::string(102500, 'a')}}}});
    EXPECT_EQ(error_of<URLError>([&] { client(provider, "k").search("q"); }),
              "<urlopen error reply header is larger than 102400 bytes>");
  }
}

TEST_F(Providers, SearxngAddressAndRows) {
  std::string rows =
      R"({"results":[{"title":"T","url":"https://t","content":"C"},{"title":"","url":"x"}]})";
  // Two replies, because the second search below uses the second one. The row with an empty title
  // is dropped, so each search gives one result.
  answer({{200, rows, {}}, {200, rows, {}}});
  std::vector<SearchResult> results =
      client("SEARXNG", std::nullopt, server.base_url() + "///").search("q", 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (SearchResult{"T", "https://t", "C", ""}));
  TestRequest request = server.requests().back();
  EXPECT_EQ(request.request_line, "GET /search?q=q&format=json HTTP/1.1");
  EXPECT_EQ(header_names(request),
            (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding", "Connection"}));
  EXPECT_EQ(request.header("User-Agent"), "BrindleTUI/1.0");
  // Trailing slashes are removed from the address, but an address that already ends in /search
  // gets another /search added.
  client("searxng", std::nullopt, server.base_url() + "/search").search("q", 5);
  EXPECT_EQ(server.requests().back().request_line, "GET /search/search?q=q&format=json HTTP/1.1");
}

// Every provider's titles (and snippets) come without the controls that would reorder them
// on the page: all nine, raw, as JSON escapes or as character references.
TEST_F(Providers, TitlesLoseBidirectionalControls) {
  const std::string controls = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069";
  const std::string json_title = R"(Invoice \u202efdp.exe\u202c \u2066\u2067\u2068\u2069)";
  // Left open after the comma, so that each provider's case can add the snippet under its own
  // field name.
  const std::string json_rows = R"({"title":")" + json_title + R"(","url":"https://a",)";
  const std::string html =
      "<div class=\"result results_links web-result\"><a class=\"result__a\" "
      "href=\"https://a\">Invoice &#x202E;fdp.exe&#8236; " +
      controls + "</a><a class=\"result__snippet\">s" + controls + "</a></div>";
  struct Case {
    const char* provider;
    std::string reply;
  } cases[] = {
      {"duckduckgo", html},
      {"brave", R"({"web":{"results":[)" + json_rows + R"("description":"s\u202a\u2069"}]}})"},
      {"searxng", R"({"results":[)" + json_rows + R"("content":"s\u202b\u2068"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    answer({{200, c.reply, {}}});
    std::vector<SearchResult> results =
        client(c.provider, "key", server.base_url()).search("invoice", 5);
    ASSERT_EQ(results.size(), 1u);
    // One expected value for all three providers. The title's last blank is followed only by
    // controls; with those gone it stands at the end and is trimmed too.
    EXPECT_EQ(results[0], (SearchResult{"Invoice fdp.exe", "https://a", "s", ""}));
  }
}

// Every provider's links keep no raw bidirectional control, the implicit marks included: one
// in the path, query or fragment is percent-encoded, raw, as a JSON escape, a character
// reference or decoded from a DuckDuckGo redirect link; a link with one in its host is no
// link, and its result goes.
TEST_F(Providers, LinksCarryBidirectionalControlsOnlyPercentEncoded) {
  // The links that must come back from each provider, in this order. The rows below mix them with
  // links that have a control in the host, which must be missing.
  const std::vector<std::string> kept = {
      "https://h.test/%E2%80%AE/fdp.exe", "https://h.test/d?q=%E2%81%A6x%E2%81%A9#%E2%80%AA",
      "https://r.test/%E2%80%AEfdp.exe", "https://h.test/%E2%80%8E%D8%9C?m=%E2%80%8F"};
  auto ddg_row = [](const std::string& href) {
    return "<div class=\"result results_links web-result\"><a class=\"result__a\" href=\"" + href +
           "\">Title</a><a class=\"result__snippet\">s</a></div>";
  };
  // Puts each link into the JSON as it stands, so a raw string gives an escape for the parser and
  // an ordinary one gives the character itself. Both snippet names are written, so the same rows
  // serve Brave and SearXNG.
  auto json_rows = [](const std::vector<std::string>& urls) {
    std::string rows;
    for (const std::string& url : urls) {
      if (!rows.empty()) rows += ",";
      rows += R"({"title":"Title","url":")" + url + R"(","description":"s","content":"s"})";
    }
    return rows;
  };
  // Rows 1, 2, 3 and 6 are kept. Row 3's redirect target decodes to a raw control in the path,
  // which has to be encoded again. In rows 5 and 8 the target is encoded twice: %25E2 decodes to
  // %E2, so the host still spells a control in percent form, and that counts as one.
  const std::string html =
      ddg_row("https://h.test/\u202e/fdp.exe") +
      ddg_row("https://h.test/d?q=&#x2066;x\u2069#\u202a") +
      ddg_row("//duckduckgo.com/l/?uddg=https%3A%2F%2Fr.test%2F%E2%80%AEfdp.exe&amp;rut=1") +
      ddg_row("https://h\u202e.test/") +
      ddg_row("//duckduckgo.com/l/?uddg=https%3A%2F%2Fh%25E2%2580%25AE.test%2F") +
      ddg_row("https://h.test/\u200e&#x61C;?m=&#8207;") + ddg_row("https://h\u200e.test/") +
      ddg_row("//duckduckgo.com/l/?uddg=https%3A%2F%2Fh%25D8%259C.test%2F") +
      ddg_row("https://h&#x200F;.test/");
  struct Case {
    const char* provider;
    std::string reply;
  } cases[] = {
      {"duckduckgo", html},
      {"brave",
       R"({"web":{"results":[)" +
           json_rows({R"(https://h.test/\u202e/fdp.exe)",
                      R"(https://h.test/d?q=\u2066x\u2069#\u202a)", "https://r.test/\u202efdp.exe",
                      R"(https://h\u202e.test/)", "https://h%E2%80%AE.test/",
                      R"(https://h.test/\u200e\u061c?m=\u200f)", R"(https://h\u200f.test/)",
                      "https://h%E2%80%8E.test/", R"(https://h\u061c.test/)"}) +
           "]}}"},
      {"searxng",
       R"({"results":[)" +
           json_rows({"https://h.test/\u202e/fdp.exe", "https://h.test/d?q=\u2066x\u2069#\u202a",
                      R"(https://r.test/\u202efdp.exe)", "https://user@h\u202e.test:1/",
                      R"(//h%e2%81%a9.test/)", "https://h.test/\u200e\u061c?m=\u200f",
                      "https://user@h\u061c.test:1/", R"(//h%e2%80%8f.test/)",
                      "https://h\u200e.test/"}) +
           "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    answer({{200, c.reply, {}}});
    std::vector<std::string> urls;
    // The limit of 10 is above the nine rows each reply holds, so a missing link was dropped for
    // its host and not cut off by the limit.
    for (const SearchResult& result :
         client(c.provider, "key", server.base_url()).search("q", 10)) {
      urls.push_back(result.url);
    }
    EXPECT_EQ(urls, kept);
  }
}

TEST_F(Providers, BraveKeyStaysWithItsOrigin) {
  // A second address with its own certificate, so that a redirect to it leaves the first server's
  // origin.
  env->allow("127.0.0.3");
  testing::TlsIdentity other_identity = testing::shared_pki().issue({}, {"127.0.0.3"});
  TestHttpServer other(
      "127.0.0.3",
      [](const TestRequest&, TestConnection& connection) {
        connection.write(testing::http_response(200, "OK", {}, R"({"web":{"results":[]}})"));
      },
      &other_identity);
  TestHttpServer plain("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(testing::http_response(200, "OK", {}, R"({"web":{"results":[]}})"));
  });
  std::string same = server.base_url() + "/res/v1/web/search?moved=1";
  // The redirects form a chain: the first request is sent on to another path of the same server,
  // and the reply there points to the other host. The key must survive the first step and be left
  // out of the second.
  answer({{302, "", {{"Location", same}}}, {307, "", {{"Location", other.base_url() + "/x"}}}});
  client("brave", "secret-key").search("q");
  // The last request here is the one that followed the first redirect, so it proves that the key
  // was sent again to the same origin.
  EXPECT_EQ(server.requests().back().header("X-Subscription-Token"), "secret-key");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("X-Subscription-Token"));

  // The host stays the same but the scheme falls from https to http, which would put the key on
  // the wire unencrypted; the request is followed without it.
  answer({{301, "", {{"Location", plain.base_url() + "/y"}}}});
  client("brave", "secret-key").search("q");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].has_header("X-Subscription-Token"));

  // Another port of the same host is another server, over https too.
  TestHttpServer beside(
      "127.0.0.1",
      [](const TestRequest&, TestConnection& connection) {
        connection.write(testing::http_response(200, "OK", {}, R"({"web":{"results":[]}})"));
      },
      &identity);
  answer({{302, "", {{"Location", beside.base_url() + "/z"}}}});
  client("brave", "secret-key").search("q");
  ASSERT_EQ(beside.requests().size(), 1u);
  EXPECT_FALSE(beside.requests()[0].has_header("X-Subscription-Token"));

  // A redirect to any of these schemes ends the search with an error.
  for (const char* location : {"ftp://127.0.0.1/", "file:///etc/passwd", "gopher://u:pw@x/"}) {
    answer({{302, "", {{"Location", location}}}});
    std::string error = error_of<HTTPError>([&] { client("brave", "secret-key").search("q"); });
    EXPECT_NE(error.find("is not allowed"), std::string::npos) << error;
    // The third address carries a password, so the message must not quote the login part of the
    // address; nor may it quote the key.
    EXPECT_EQ(error.find("pw@"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret-key"), std::string::npos) << error;
  }
}

TEST_F(Providers, SearchWithContentReadsPagesWithAttempts) {
  // Serves the result pages, apart from the provider's server, so that page requests can be
  // counted on their own.
  TestHttpServer pages("127.0.0.1", [](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/fail") {
      connection.write(testing::http_response(500, "Oops", {}, ""));
      return;
    }
    connection.write(
        testing::http_response(200, "OK", {{"Content-Type", "text/plain"}}, "page text"));
  });
  std::string base = pages.base_url("public.test");
  std::string rows = R"({"results":[{"title":"A","url":")" + base +
                     R"(/ok"},{"title":"B","url":")" + base + R"(/fail"}]})";
  // Zero attempts still reads each page once.
  for (int attempts : {0, 2}) {
    answer({{200, rows, {}}});
    size_t before = pages.requests().size();
    std::vector<SearchResult> results =
        client("searxng", std::nullopt, server.base_url()).search("q", 5, true, attempts);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].content, "page text");
    // A page that cannot be read leaves its result in the list, only without content.
    EXPECT_EQ(results[1].content, "");
    // With 0 attempts each of the two pages is asked for once. With 2, /ok succeeds the first time
    // and /fail is tried twice, which makes three.
    EXPECT_EQ(pages.requests().size() - before, attempts == 0 ? 2u : 3u);
  }
}

// A stop asked while the provider holds its reply ends the search as a stop (not a
// time-out or a failure) long before the provider's step time-out, for every provider.
TEST(SearchStop, AHeldProviderReplyEndsWithTheStop) {
  // The provider time-outs are longer than the 30-second waits below, so a search that ends in
  // time was ended by the stop and not by a time-out of its own.
  FetchTimeouts patient = testing::short_timeouts();
  patient.provider_step_seconds = 60.0;
  patient.provider_deadline_seconds = 120.0;
  struct Case {
    const char* name;
    std::string provider;
    std::string head_and_start;  // written before the hold; "" holds before the status line
  };
  // The started replies announce more bytes than they send, 5000 and 900, so the client has to go
  // on waiting for the rest of the body.
  const std::vector<Case> cases = {
      {"before the reply", "duckduckgo", ""},
      {"mid-body", "duckduckgo", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<html><body>"},
      {"brave, before the reply", "brave", ""},
      {"searxng, mid-body", "searxng",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 900\r\n\r\n{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first event says that the request has reached the handler, the second that the
    // connection's hold is over. They are declared before the server, whose handler sets them, and
    // so outlive it.
    Event arrived;
    Event released;
    TestHttpServer server("127.0.0.1", [&](const TestRequest&, TestConnection& connection) {
      if (!c.head_and_start.empty()) connection.write(c.head_and_start);
      arrived.set();
      // Until the client goes away; the bound only keeps a broken client from hanging here.
      connection.hold(std::chrono::seconds(60));
      released.set();
    });
    WebSearch client(c.provider, "key", server.base_url(),
                     WebSearchEndpoints{server.base_url(), server.base_url(), server.base_url()},
                     testing::make_test_environment(patient));
    // Atomic, because this thread sets it while the search thread polls it.
    std::atomic<bool> stop{false};
    // The async policy forces a thread of its own; a deferred call would not start before get().
    auto search = std::async(std::launch::async, [&] {
      return client.search_with_stop("q", 3, [&] { return stop.load(); });
    });
    // Setting the stop earlier could end the search before anything was sent, which is another
    // case than the one tested here.
    ASSERT_TRUE(arrived.wait_for(std::chrono::seconds(30)));
    stop = true;
    ASSERT_EQ(search.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // get() rethrows what the search threw on its own thread.
    EXPECT_THROW(search.get(), TransferStopped);
    // The connection is closed, not left to the provider.
    EXPECT_TRUE(released.wait_for(std::chrono::seconds(30)));
    // A stopped search is not taken for a failed one and tried again.
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(SearchStop, AStopBeforeTheSearchOrDuringTheRetryPauseSendsNothingMore) {
  std::mutex mutex;
  int replies = 0;
  TestHttpServer server("127.0.0.1", [&](const TestRequest&, TestConnection& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    ++replies;
    connection.write(testing::http_response(202, "Accepted", {}, ""));
  });
  WebSearch client("duckduckgo", std::nullopt, std::nullopt,
                   WebSearchEndpoints{server.base_url(), server.base_url(), server.base_url()},
                   testing::make_test_environment());
  // The stop is asked for before the first request, so not even a connection is opened.
  EXPECT_THROW(client.search_with_stop("q", 3, [] { return true; }), TransferStopped);
  EXPECT_EQ(server.connections(), 0);

  // The 202 asks for one retry after a pause; a stop that comes during the pause ends it
  // there, and the retry is never sent.
  ScopedClockOverride clock(std::chrono::system_clock::now());
  // The stop turns true as soon as the clock has recorded a pause, which puts it between the first
  // reply and the retry.
  EXPECT_THROW(client.search_with_stop("q", 3, [&] { return !clock.pauses_ms().empty(); }),
               TransferStopped);
  EXPECT_EQ(server.connections(), 1);
  // Leaves room for a pause taken in short slices, but not for one that runs on long after the
  // stop.
  EXPECT_LT(clock.pauses_ms().size(), 3u);
  // Without a stop the same search still retries and fails as before.
  EXPECT_EQ(error_of<RuntimeError>([&] { client.search_with_stop("q", 3, {}); }),
            "DuckDuckGo returned HTTP 202, likely a temporary rate-limit/challenge response");
  // One connection from the search stopped in its pause and two from this one, its first request
  // and its retry.
  EXPECT_EQ(server.connections(), 3);
}

// Clients that only know the plain search still report a stop asked meanwhile as a stop.
TEST(SearchStop, TheFallbackReportsAStopAfterThePlainSearch) {
  // Does not override search_with_stop, so the calls below run the version that the base class
  // builds on the plain search.
  class Plain : public WebSearchClient {
   public:
    // Runs inside search(), which lets a test ask for the stop while the plain search is under
    // way.
    std::function<void()> during;
    std::vector<SearchResult> search(const std::string&, int, bool, int) const override {
      if (during) during();
      return {SearchResult{"t", "https://example.com/", "s", ""}};
    }
    std::vector<SearchImage> search_images(const std::string&, int) const override { return {}; }
    bool can_fetch_page(const std::string&) const override { return false; }
    std::string fetch_page_excerpt(const std::string&, const std::string&,
                                   const std::string&) const override {
      return "";
    }
  };
  Plain plain;
  bool stop = false;
  plain.during = [&] { stop = true; };
  // The plain search cannot be interrupted and returns a result, but the stop is looked at
  // afterwards and the result is given up.
  EXPECT_THROW(plain.search_with_stop("q", 3, [&] { return stop; }), TransferStopped);
  plain.during = nullptr;
  stop = false;
  EXPECT_EQ(plain.search_with_stop("q", 3, [&] { return stop; }).size(), 1u);
  // Calling an empty std::function would throw, so the fallback has to test it first.
  EXPECT_EQ(plain.search_with_stop("q", 3, {}).size(), 1u);
}

}  // namespace
}  // namespace kestrane
