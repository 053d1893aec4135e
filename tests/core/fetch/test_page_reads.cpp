/*
 * Covers the page-reading path from choice to excerpt: a check on the URL text, the scoring that
 * picks search results worth fetching, and the fetch itself. The fetch tests run real servers on
 * loopback addresses and reach them by test host names that the fetch environment resolves. Server
 * handlers and the test body share captured state, so what a handler counts is read only after the
 * server is idle. Tests that limit or measure memory do so in a forked child, which sends its
 * verdict back as a string.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/core/fetch_guard.h"
#include "backend/core/page_reads.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/support/forked_check.h"
#include "tests/support/peak_memory.h"

namespace kestrane {
namespace {

using testing::error_of;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

// The check takes only the URL, so it judges by spelling and looks up no name. The file extension
// counts in any letter case and only at the end of the path: "photo.jpeg?size=large" is refused
// with its query cut off, while "a.png/page" passes because its last segment is "page". An "@" in
// the host part refuses the URL even with an empty user name. An empty port or port 0 passes, but
// 99999 is over the 65535 limit.
TEST(CanFetchPage, PreCheckTable) {
  struct Case {
    const char* url;
    bool fetchable;
  };
  const Case cases[] = {
      {"https://example.com/article", true},
      {"HTTP://Example.COM/", true},
      {"https://example.com/photo.JPG", false},
      {"https://example.com/photo.jpeg?size=large", false},
      {"https://example.com/clip.mp4#t=3", false},
      {"https://example.com/a.png/page", true},
      {"https://example.com/report.pdf", true},
      {"https://example.com/archive.zip", false},
      {"https://example.com/i.svg", false},
      {"ftp://example.com/file", false},
      {"mailto:someone@example.com", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@example.com/", false},
      {"https://@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://example.com:99999/", false},
      {"https://example.com:80a/", false},
      {"https://example.com:/", true},
      {"https://example.com:0/", true},
      {"https://exa..mple.com/", false},
      {"https://[::1]/", false},
      {"https://[::1/", false},
      {"https://127.0.0.1/", false},
      {"https://10.1.2.3/", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://8.8.8.8/", true},
      {"https://[2606:4700::1111]/", true},
      {"https://localhost/", true},  // judged when the page is read
      {"https://127.1/", true},      // no literal here; the resolution refuses it
      {"https://bücher.example/", true},
      {"", false},
      {"not a url", false},
  };
  // The URL is streamed so that a failing row names itself, and EXPECT lets the remaining rows
  // still run.
  for (const Case& c : cases) EXPECT_EQ(can_fetch_page(c.url), c.fetchable) << c.url;
}

SearchResult result(const std::string& title, const std::string& url, const std::string& snippet) {
  return SearchResult{title, url, snippet, ""};
}

// A query term found in the title adds 6, in the snippet 3 and in the URL 1, and the weights add
// up across fields and terms. For "alpha bravo", the URL path "alpha-bravo" gives 1 + 1 and the
// snippet "alpha" gives 3, so 5.
TEST(ContentCandidates, ScoresAndChoice) {
  const std::string query = "alpha bravo";
  std::vector<SearchResult> results = {
      result("x", "http://a.example/alpha", "alpha"),        // 3 + 1 = 4
      result("x", "http://b.example/x", "y"),                // 0
      result("x", "http://c.example/x", "y"),                // 0
      result("x", "http://d.example/alpha-bravo", "alpha"),  // 3 + 1 + 1 = 5
      result("alpha", "http://e.example/x", "alpha"),        // 6 + 3 = 9
      result("x", "http://f.example/alpha-bravo", "alpha"),  // 5
  };
  const int expected[] = {4, 0, 0, 5, 9, 5};
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(search_result_content_score(query, results[i]), expected[i]) << i;
  }
  // The choice is not simply the four best scores: position 1 is taken with 0 while position 5 is
  // left out with 5. Positions 3 and 5 tie at 5 and the earlier one wins. The answer comes back in
  // list order, not in score order.
  auto chosen = content_fetch_candidates(query, results);
  std::vector<size_t> positions;
  for (const auto& [position, r] : chosen) positions.push_back(position);
  EXPECT_EQ(positions, (std::vector<size_t>{0, 1, 3, 4}));

  // The authority counts 10, decoded URL 1; a full word and its stem both count.
  EXPECT_EQ(search_result_content_score("wikipedia", result("", "https://en.wikipedia.org/", "")),
            11);
  // Title matching ignores letter case: "Running" matches the query "running" once as the word and
  // once as its stem, at 6 each.
  EXPECT_EQ(search_result_content_score("running", result("Running", "", "")), 6 + 6);
  EXPECT_EQ(search_result_content_score("", result("anything", "", "")), 0);
}

// The image and the ftp link drop out, yet the survivors keep their places in the list that was
// passed in: 1 and 3, not 0 and 1. A caller can therefore use a position to index its own results.
TEST(ContentCandidates, PositionsReferToTheFullList) {
  std::vector<SearchResult> results = {
      result("a", "https://example.com/a.jpg", ""), result("b", "https://example.com/b", ""),
      result("c", "ftp://example.com/c", ""), result("d", "https://example.com/d", "")};
  auto chosen = content_fetch_candidates("zzz", results);
  // ASSERT, because the next checks index into the vector and must not run on a shorter one.
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].first, 1u);
  EXPECT_EQ(chosen[1].first, 3u);
  EXPECT_TRUE(content_fetch_candidates("zzz", results, 0).empty());
  // More fetchable than the limit and no terms: the first `limit` in order.
  std::vector<SearchResult> many;
  // Seven candidates against a default limit of four, so the last one chosen is position 3.
  for (int i = 0; i < 7; ++i) many.push_back(result("t", "https://e.com/" + std::to_string(i), ""));
  auto first = content_fetch_candidates("", many);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3].first, 3u);
}

class PageReads : public ::testing::Test {
 protected:
  std::shared_ptr<testing::PermissiveFetchEnvironment> env = testing::make_test_environment();
  TestHttpServer private_listener{"127.0.0.2", [](const TestRequest&, TestConnection&) {}};
  // Runs even when a failed ASSERT ends the test body early, so the listener's count is checked in
  // that case too.
  void TearDown() override { EXPECT_EQ(private_listener.connections(), 0); }
};

TEST_F(PageReads, HtmlAndPlainTextPagesBecomeExcerpts) {
  // The certificate names the host used in the URL. The server receives a pointer to this
  // identity, so it is declared first and outlives the server.
  testing::TlsIdentity identity = testing::shared_pki().issue({"public.test"});
  TestHttpServer server(
      "127.0.0.1",
      [](const TestRequest& request, TestConnection& connection) {
        if (request.target == "/plain") {
          connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/plain"}},
                                                  "Line  one\n\n\n  line two  "));
          return;
        }
        // The header declares ISO-8859-1, where byte E9 is an accented e, but the expected excerpt
        // holds EF BF BD, the UTF-8 form of the replacement character. The body is thus decoded as
        // UTF-8 whatever the charset says, and a bad byte does not fail the read.
        connection.write(testing::http_response(
            200, "OK", {{"Content-Type", "Text/HTML; charset=ISO-8859-1"}},
            "<html><head><title>t</title><script>var x = 1;</script></head>"
            "<body><p>Caf\xE9 opening hours</p><p>Second paragraph</p></body></html>"));
      },
      &identity);
  std::string base = server.base_url("public.test");
  std::string html = fetch_page_excerpt(*env, base + "/page", "opening hours", "Cafe");
  EXPECT_NE(html.find("Caf\xEF\xBF\xBD opening hours"), std::string::npos) << html;
  EXPECT_EQ(html.find("var x"), std::string::npos);
  // Plain text is tidied too: runs of spaces shrink to one, blank lines vanish and the ends are
  // trimmed.
  EXPECT_EQ(fetch_page_excerpt(*env, base + "/plain", "line", ""), "Line one\nline two");

  std::vector<TestRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  // The whole list is compared in order, so an added, missing or moved request header fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding",
                                             "Accept-Language", "Connection"}));
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

// The proof is on the sending side: a server can push 64 MiB through only if the reader takes it,
// since socket buffers hold far less.
TEST_F(PageReads, RefusedContentTypeLeavesTheBodyUnread) {
  // Atomic because handlers add to it outside the test's own flow of control.
  std::atomic<size_t> written{0};
  const size_t body_size = 64u << 20;
  // A server that announces a huge body and streams it.
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_size) + "\r\n";
    if (request.target == "/pdf") head += "Content-Type: application/pdf\r\n";
    head += "Connection: close\r\n\r\n";
    if (!connection.write(head)) return;
    std::string chunk(1 << 20, 'x');
    // A failed write means the reader has closed the connection, which is how this loop is
    // expected to end.
    for (size_t sent = 0; sent < body_size; sent += chunk.size()) {
      if (!connection.write(chunk)) break;
    }
    // Both requests add to one total, and that sum must stay below the size of a single body.
    written += connection.bytes_written();
  });
  std::string base = server.base_url("public.test");
  EXPECT_EQ(fetch_page_excerpt(*env, base + "/pdf", "q", ""), "");
  // A reply without a content type is refused just like a PDF.
  EXPECT_EQ(fetch_page_excerpt(*env, base + "/no-type", "q", ""), "");
  // The server's handlers end once they notice the closed connections.
  ASSERT_TRUE(server.wait_until_idle(std::chrono::seconds(60)));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_LT(written.load(), body_size) << "a refused body was read to its end";
}

TEST_F(PageReads, BodyIsCutAtExactlyTheByteCap) {
  // Filler lines, then a marker that ends exactly at byte 750,000, then one just after.
  std::string filler;
  const std::string line = "filler text line\n";
  while (filler.size() + line.size() < PAGE_READ_BYTES - 100) filler += line;
  // Dots pad the filler to six bytes short of the cap, leaving room for " zebra". The 17-byte
  // lines stop at 749,887 bytes, so 107 dots bring it to 749,994. The subtraction cannot wrap,
  // since the loop stops at least 100 bytes below the cap.
  filler += std::string(PAGE_READ_BYTES - 6 - filler.size(), '.');
  std::string body = filler + " zebra" + "quagga zebra-two";
  ASSERT_EQ(filler.size() + 6, PAGE_READ_BYTES);
  TestHttpServer server("127.0.0.1", [&](const TestRequest&, TestConnection& connection) {
    connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/plain"}}, body));
  });
  std::string excerpt =
      fetch_page_excerpt(*env, server.base_url("public.test") + "/", "zebra quagga", "");
  EXPECT_NE(excerpt.find("zebra"), std::string::npos);
  EXPECT_EQ(excerpt.find("quagga"), std::string::npos) << "bytes beyond the cap were read";

  // The excerpt would not show an overrun of a few bytes, as "quagga" needs six to appear whole.
  // Reading the same 750,016-byte body one layer lower pins the exact length and the truncation
  // mark.
  PageResponse response = open_public_page(*env, server.base_url("public.test") + "/",
                                           page_read_headers(), [](int, const HeaderList&) {
                                             return BodyPlan{true, PAGE_READ_BYTES, false};
                                           });
  EXPECT_EQ(response.body.size(), PAGE_READ_BYTES);
  EXPECT_TRUE(response.truncated);
}

// The read looks its host up once and connects to that answer: a name whose next answer
// would be private is never asked again.
TEST_F(PageReads, OneLookupPerReadAndTheConnectionUsesIt) {
  TestHttpServer server("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(
        testing::http_response(200, "OK", {{"Content-Type", "text/plain"}}, "kestrels nest"));
  });
  env->map_name_sequence("rebind.test", {{"127.0.0.1"}, {"127.0.0.2"}});
  std::string url = "http://rebind.test:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(fetch_page_excerpt(*env, url, "kestrels", ""), "kestrels nest");
  EXPECT_EQ(env->resolve_count("rebind.test"), 1);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(PageReads, SilentAndDrippingServersEndInTimeouts) {
  TestHttpServer silent("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    // Accepts the connection and sends nothing for 10 s, so the time-out for a single step has to
    // end the read.
    connection.hold(std::chrono::seconds(10));
  });
  std::string base = silent.base_url("public.test");
  EXPECT_EQ(error_of<TimeoutError>([&] { fetch_page_excerpt(*env, base + "/", "q", ""); }),
            "The read operation timed out");

  // A byte every 0.1 s, until the reader goes, keeps a read past its step time-out (1.5 s,
  // fifteen times the drip, so a busy machine's late byte does not trip it); the 3 s deadline
  // ends it.
  FetchTimeouts timeouts = testing::short_timeouts();
  timeouts.page_step_seconds = 1.5;
  timeouts.page_deadline_seconds = 3.0;
  // Time-outs are given when an environment is made, so this case needs one of its own.
  auto patient = testing::make_test_environment(timeouts);
  TestHttpServer dripping("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    if (!connection.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"))
      return;
    // At ten bytes a second the announced 100,000 bytes would take close to three hours, so the
    // body cannot finish before the deadline.
    for (int i = 0; i < 100000; ++i) {
      if (!connection.write("x")) return;
      connection.hold(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(error_of<TimeoutError>([&] {
              fetch_page_excerpt(*patient, dripping.base_url("public.test") + "/", "q", "");
            }),
            "page read exceeded its 3-second deadline");
}

TEST_F(PageReads, MalformedRepliesAreSwallowableKinds) {
  TestHttpServer server("127.0.0.1", [](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/garbage") connection.write("NOT HTTP AT ALL\r\n\r\n");
    if (request.target == "/bad-chunks") {
      // "zz" is no hexadecimal number, so the chunk size cannot be parsed.
      connection.write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    }
    // libcurl takes no header line over 100 KiB and says "Out of memory" about it.
    if (request.target == "/long-header") {
      // With its name the line is 102,510 bytes long, just over the 102,400 allowed.
      connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Filler: " +
                       std::string(102500, 'a') + "\r\nContent-Length: 2\r\n\r\nok");
    }
    if (request.target == "/short") {
      connection.write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly this");
    }
    // "/empty": closes without a reply
  });
  std::string base = server.base_url("public.test");
  for (const char* path : {"/garbage", "/bad-chunks", "/empty", "/long-header"}) {
    SCOPED_TRACE(path);
    // Only the error type matters here, so the message is dropped.
    error_of<OSError>([&] { fetch_page_excerpt(*env, base + path, "q", ""); });
  }
  // The long header already passed as an OSError above; here its message must name the size limit
  // rather than memory.
  EXPECT_EQ(error_of<URLError>([&] { fetch_page_excerpt(*env, base + "/long-header", "q", ""); }),
            "<urlopen error reply header is larger than 102400 bytes>");
  // A body shorter than announced gives what arrived.
  EXPECT_EQ(fetch_page_excerpt(*env, base + "/short", "only", ""), "only this");
}

// libcurl says "Out of memory" for a header line over its limit too, but a read whose memory
// really runs out stays an allocation failure: no page read swallows it.
TEST_F(PageReads, AnAllocationFailureInTheTransferStaysOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit here would allow";
#endif
  // Within libcurl's limit: only its buffer for the line grows to about 100 KB.
  TestHttpServer server("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Filler: " +
                     std::string(95000, 'a') + "\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = server.base_url("public.test") + "/";
  // A read without a memory limit succeeds first, which shows that the reply itself is acceptable.
  EXPECT_EQ(fetch_page_excerpt(*env, url, "ok", ""), "ok");
  // The limit and the filled heap belong to the child alone and vanish with it.
  const std::string answer = testing::run_forked([&]() -> std::string {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // The first number in statm is the total mapped size in pages, while RLIMIT_AS counts bytes.
    const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    // No room to grow: what is already mapped is all there is. That is filled, then holes of
    // 32 KiB are opened in it, so only a larger block cannot be had.
    const rlimit limit{size, size};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "no limit";
    std::vector<void*> held;
    held.reserve(1 << 20);
    for (size_t block : {size_t{32 * 1024}, size_t{256}}) {
      // Stopping at the reserved capacity keeps push_back from growing the vector, which would
      // itself need memory.
      while (held.size() < held.capacity()) {
        void* taken = std::malloc(block);
        if (taken == nullptr) break;
        held.push_back(taken);
      }
    }
    // Every second block is freed, so no two holes touch and merge into a larger one. Up to 64
    // holes of 32 KiB serve small requests, but none fits the buffer for a 95,000-byte header
    // line.
    for (size_t i = 0; i < 64 && 2 * i < held.size(); ++i) std::free(held[2 * i]);
    try {
      fetch_page_excerpt(*env, url, "ok", "");
      return "read";
    } catch (const std::bad_alloc&) {
      // Must come before the std::exception handler, which would catch bad_alloc as well.
      return "bad_alloc";
    } catch (const std::exception& error) {
      return error.what();
    }
  });
  EXPECT_EQ(answer, "bad_alloc");
}

// A page of one tag with countless attributes costs no more to read than a page of plain text
// as long: the reader keeps only the attributes it reads.
TEST_F(PageReads, ATagOfCountlessAttributesCostsNoMoreThanText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and pads every block";
#endif
  // Each " a" is an attribute without a value, so a page near the cap holds about 375,000 of them
  // in one tag.
  std::string attributes = "<html><body><div";
  while (attributes.size() + 20 < PAGE_READ_BYTES) attributes += " a";
  attributes += ">tea</div></body></html>";
  std::string text = "<html><body><p>";
  while (text.size() + 20 < PAGE_READ_BYTES) text += " tea";
  text += "</p></body></html>";
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/html"}},
                                            request.target == "/attributes" ? attributes : text));
  });
  // Peak memory belongs to a process and only rises between resets, so each page is read in a
  // fresh child and one peak cannot hide the other.
  auto growth = [&](const std::string& path) {
    const std::string answer = testing::run_forked([&]() -> std::string {
      if (!testing::reset_peak_resident()) return "no reset";
      const long long before = testing::peak_resident_bytes().value_or(0);
      fetch_page_excerpt(*env, server.base_url("public.test") + path, "tea", "");
      return std::to_string(testing::peak_resident_bytes().value_or(0) - before);
    });
    if (answer == "no reset") return -1LL;
    return std::stoll(answer);
  };
  const long long text_growth = growth("/text");
  if (text_growth < 0) GTEST_SKIP() << "the kernel keeps the peak memory unreset";
  const long long attributes_growth = growth("/attributes");
  // The floor of 1,000,000 keeps a small text figure from making the bound too tight: growth of
  // 300,000 bytes for text still allows 2,000,000 for attributes.
  EXPECT_LE(attributes_growth, 2 * std::max(text_growth, 1000000LL))
      << "text " << text_growth << " bytes, attributes " << attributes_growth << " bytes";
}

}  // namespace
}  // namespace kestrane
