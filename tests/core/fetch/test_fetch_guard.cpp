#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/core/fetch_guard.h"
#include "backend/core/http_exchange.h"
#include "backend/core/page_reads.h"
#include "backend/core/provider_http.h"
#include "tests/core/fetch/fetch_fixture.h"

namespace kestrane {
namespace {

using namespace std::string_literals;
using testing::error_of;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

const HeaderList PAGE_HEADERS = {{"User-Agent", "test-agent"}, {"Accept-Encoding", "identity"}};

BodyPlan read_all(int, const HeaderList&) { return BodyPlan{true, 1 << 20, false}; }

void answer_ok(const TestRequest&, TestConnection& connection) {
  connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/html"}}, "hello"));
}

TEST(PageTarget, RefusedUrlsGiveTheirFixedTexts) {
  auto env = testing::make_test_environment();
  std::string long_label(64, 'a');
  struct Case {
    std::string url;
    std::string message;
  };
  std::vector<Case> cases = {
      {"http://[::1/", "malformed page URL"},
      {"http://[127.0.0.1]/", "malformed page URL"},
      {"http://[nonsense]/", "malformed page URL"},
      {"http://public.test:99999/", "malformed page URL"},
      {"http://public.test:8a/", "malformed page URL"},
      {"http://public.test:-1/", "malformed page URL"},
      {"ftp://public.test/", "page URL must be an absolute HTTP(S) URL"},
      {"file:///etc/passwd", "page URL must be an absolute HTTP(S) URL"},
      {"http:///path", "page URL must be an absolute HTTP(S) URL"},
      {"//public.test/", "page URL must be an absolute HTTP(S) URL"},
      {"http://:80/", "page URL must be an absolute HTTP(S) URL"},
      {"http://user@:80/", "page URL must be an absolute HTTP(S) URL"},
      {"http://user@public.test/", "page URL credentials are not allowed"},
      {"http://@public.test/", "page URL credentials are not allowed"},
      {"http://user:secret@public.test/", "page URL credentials are not allowed"},
      {"http://a..b/", "page URL host is invalid"},
      {"http://" + long_label + ".test/", "page URL host is invalid"},
      {"http://bücher\0x.test/page"s, "page URL host is invalid"},
      {"http://public.test\0.private.test/"s, "page URL host is invalid"},
      {"http://public\x01.test/", "page URL host is invalid"},
      {"http://private.test/", "page URL resolved to a non-public address"},
      {"http://127.0.0.2/", "page URL resolved to a non-public address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<PageFetchTargetRejected>([&] { resolve_public_page_target(c.url, *env); }),
              c.message)
        << c.url;
  }
}

TEST(PageTarget, ResolverFailurePassesUnchanged) {
  auto env = testing::make_test_environment();
  EXPECT_EQ(error_of<GaiError>([&] { resolve_public_page_target("http://nowhere.test/", *env); }),
            "[Errno -2] Name or service not known");
}

TEST(PageTarget, MixedAnswersAreRefusedWhateverTheirOrder) {
  auto env = testing::make_test_environment();
  env->map_name("mixed-a.test", {"127.0.0.1", "127.0.0.2"});
  env->map_name("mixed-b.test", {"127.0.0.2", "127.0.0.1"});
  for (const char* url : {"http://mixed-a.test/", "http://mixed-b.test/"}) {
    EXPECT_EQ(error_of<PageFetchTargetRejected>([&] { resolve_public_page_target(url, *env); }),
              "page URL resolved to a non-public address");
  }
}

TEST(PageTarget, HostPortAndAddresses) {
  auto env = testing::make_test_environment();
  env->map_name("dup.test", {"127.0.0.1", "127.0.0.1", "::1"});
  env->allow("::1");
  env->map_name("xn--bcher-kva.test", {"127.0.0.1"});
  env->map_name("strasse.test", {"127.0.0.1"});
  env->map_name("public.test.", {"127.0.0.1"});

  PublicPageTarget target = resolve_public_page_target("HTTPS://DUP.Test/x", *env);
  EXPECT_EQ(target.host, "dup.test");
  EXPECT_EQ(target.port, 443);
  ASSERT_EQ(target.addresses.size(), 2u);
  EXPECT_EQ(target.addresses[0].family, AF_INET);
  EXPECT_EQ(target.addresses[0].address, "127.0.0.1");
  EXPECT_EQ(target.addresses[1].family, AF_INET6);
  EXPECT_EQ(target.addresses[1].port, 443);

  EXPECT_EQ(resolve_public_page_target("http://public.test/", *env).port, 80);
  EXPECT_EQ(resolve_public_page_target("http://public.test:0/", *env).port, 0);
  EXPECT_EQ(resolve_public_page_target("http://public.test:/", *env).port, 80);
  EXPECT_EQ(resolve_public_page_target("http://public.test:8080/", *env).port, 8080);
  EXPECT_EQ(resolve_public_page_target("http://bücher.test/", *env).host, "xn--bcher-kva.test");
  // IDNA 2003 maps "ß" to "ss" (IDNA 2008 would keep it).
  EXPECT_EQ(resolve_public_page_target("http://straße.test/", *env).host, "strasse.test");
  EXPECT_EQ(resolve_public_page_target("http://public.test./", *env).host, "public.test.");
}

TEST(PageTarget, NumericFormsAreRefusedAfterRealResolution) {
  SystemFetchEnvironment env(testing::test_tls(), testing::short_timeouts());
  TestHttpServer listener("127.0.0.1", answer_ok);
  std::string port = std::to_string(listener.port());
  for (std::string host : {"2130706433", "0177.0.0.1", "127.1", "0x7f.1", "[::ffff:127.0.0.1]",
                           "localhost", "127.0.0.1", "[::1]", "0.0.0.0"}) {
    std::string url = "http://" + host + ":" + port + "/";
    EXPECT_EQ(error_of<PageFetchTargetRejected>(
                  [&] { open_public_page(env, url, PAGE_HEADERS, read_all); }),
              "page URL resolved to a non-public address")
        << url;
  }
  EXPECT_EQ(listener.connections(), 0);
}

class PinnedReads : public ::testing::Test {
 protected:
  std::shared_ptr<testing::PermissiveFetchEnvironment> env = testing::make_test_environment();
  // Anything that reaches this listener is a failure of the guard.
  TestHttpServer private_listener{"127.0.0.2", answer_ok};
  void TearDown() override { EXPECT_EQ(private_listener.connections(), 0); }
  std::string private_url() const {
    return "http://private.test:" + std::to_string(private_listener.port()) + "/";
  }
};

TEST_F(PinnedReads, TlsReadGoesToTheCheckedAddressWithTheUrlsName) {
  testing::TlsIdentity identity = testing::shared_pki().issue({"public.test"});
  TestHttpServer server("127.0.0.1", answer_ok, &identity);
  PageResponse response = open_public_page(*env, server.base_url("public.test") + "/page?q=1#frag",
                                           PAGE_HEADERS, read_all);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  TestRequest request = server.requests()[0];
  EXPECT_EQ(request.request_line, "GET /page?q=1 HTTP/1.1");
  EXPECT_EQ(request.header("Host"), "public.test:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("Connection"), "close");
  EXPECT_EQ(request.header("Accept-Encoding"), "identity");
  EXPECT_FALSE(request.has_header("Proxy-Connection"));
}

TEST_F(PinnedReads, CertificateForAnotherNameIsRefused) {
  testing::TlsIdentity identity = testing::shared_pki().issue({"other.test"});
  TestHttpServer server("127.0.0.1", answer_ok, &identity);
  error_of<URLError>([&] {
    open_public_page(*env, server.base_url("public.test") + "/", PAGE_HEADERS, read_all);
  });
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PinnedReads, CertificateFromAnotherAuthorityIsRefused) {
  testing::TestPki other_ca;
  testing::TlsIdentity identity = other_ca.issue({"public.test"});
  TestHttpServer server("127.0.0.1", answer_ok, &identity);
  error_of<URLError>([&] {
    open_public_page(*env, server.base_url("public.test") + "/", PAGE_HEADERS, read_all);
  });
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PinnedReads, SocketLevelCheckFailsClosed) {
  // The URL names an address outside the pinned set: curl would connect there, the
  // socket callback refuses.
  ExchangeRequest request;
  request.url = "http://127.0.0.2:" + std::to_string(private_listener.port()) + "/";
  request.pinned_addresses = std::vector<std::string>{"127.0.0.1"};
  request.pin_host = "127.0.0.2";
  request.pin_port = private_listener.port();
  request.tls = &env->tls();
  // Refused before a byte is sent: neither time limit is reached.
  request.step_seconds = 60;
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  request.plan = read_all;
  EXPECT_EQ(error_of<URLError>([&] { http_exchange(request); }),
            "<urlopen error refused to connect to an address that was not checked>");
}

TEST_F(PinnedReads, ProxyVariablesAreIgnored) {
  TestHttpServer proxy("127.0.0.3", answer_ok);
  TestHttpServer server("127.0.0.1", answer_ok);
  std::string proxy_url = proxy.base_url();
  const char* names[] = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                         "HTTPS_PROXY", "ALL_PROXY",   "all_proxy"};
  for (const char* name : names) setenv(name, proxy_url.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  PageResponse response =
      open_public_page(*env, server.base_url("public.test") + "/", PAGE_HEADERS, read_all);
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(PinnedReads, RedirectsAreCheckedBeforeTheyAreFollowed) {
  std::string private_port = std::to_string(private_listener.port());
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    auto redirect = [&](const std::string& location) {
      connection.write(testing::http_response(302, "Found", {{"Location", location}}, ""));
    };
    const std::string& t = request.target;
    if (t == "/to-private") return redirect("http://private.test:" + private_port + "/");
    if (t == "/to-private-literal") return redirect("http://127.0.0.2:" + private_port + "/");
    if (t == "/to-file") return redirect("file:///etc/passwd");
    if (t == "/to-ftp") return redirect("ftp://public.test/file");
    if (t == "/to-gopher") return redirect("gopher://user:pw@private.test:" + private_port + "/");
    if (t == "/to-credentials") return redirect("http://user:secret@public.test/");
    if (t == "/to-nowhere") return redirect("http://nowhere.test/");
    if (t == "/dir/to-relative") return redirect("../final?x=1");
    if (t == "/no-location") {
      connection.write(testing::http_response(302, "Found", {}, ""));
      return;
    }
    answer_ok(request, connection);
  });
  std::string base = server.base_url("public.test");
  auto open = [&](const std::string& path) {
    open_public_page(*env, base + path, PAGE_HEADERS, read_all);
  };
  EXPECT_EQ(error_of<URLError>([&] { open("/to-private"); }),
            "<urlopen error blocked unsafe page-fetch redirect: page URL resolved to a non-public "
            "address>");
  EXPECT_EQ(error_of<URLError>([&] { open("/to-private-literal"); }),
            "<urlopen error blocked unsafe page-fetch redirect: page URL resolved to a non-public "
            "address>");
  EXPECT_EQ(error_of<URLError>([&] { open("/to-ftp"); }),
            "<urlopen error blocked unsafe page-fetch redirect: page URL must be an absolute "
            "HTTP(S) URL>");
  EXPECT_EQ(
      error_of<URLError>([&] { open("/to-credentials"); }),
      "<urlopen error blocked unsafe page-fetch redirect: page URL credentials are not allowed>");
  EXPECT_EQ(
      error_of<URLError>([&] { open("/to-nowhere"); }),
      "<urlopen error blocked unsafe page-fetch redirect: [Errno -2] Name or service not known>");
  EXPECT_EQ(error_of<HTTPError>([&] { open("/to-file"); }),
            "HTTP Error 302: Found - Redirection to url 'file:///etc/passwd' is not allowed");
  std::string gopher = error_of<HTTPError>([&] { open("/to-gopher"); });
  EXPECT_NE(gopher.find("is not allowed"), std::string::npos);
  EXPECT_EQ(gopher.find("pw@"), std::string::npos) << "credentials leaked: " << gopher;
  EXPECT_EQ(error_of<HTTPError>([&] { open("/no-location"); }), "HTTP Error 302: Found");

  PageResponse relative = open_public_page(*env, base + "/dir/to-relative", PAGE_HEADERS, read_all);
  EXPECT_EQ(relative.url, base + "/final?x=1");
  EXPECT_EQ(relative.body, "hello");
}

TEST_F(PinnedReads, RedirectLimits) {
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    if (request.target.rfind("/hop/", 0) == 0) {
      // /hop/N?end=E redirects to /hop/N+1 until N reaches E.
      int n = std::stoi(request.target.substr(5));
      int end = std::stoi(request.target.substr(request.target.find("end=") + 4));
      if (n < end) {
        connection.write(testing::http_response(
            301, "Moved",
            {{"Location", "/hop/" + std::to_string(n + 1) + "?end=" + std::to_string(end)}}, ""));
        return;
      }
    }
    if (request.target == "/loop") {
      connection.write(testing::http_response(307, "Again", {{"Location", "/loop"}}, ""));
      return;
    }
    answer_ok(request, connection);
  });
  std::string base = server.base_url("public.test");
  EXPECT_EQ(open_public_page(*env, base + "/hop/0?end=10", PAGE_HEADERS, read_all).body, "hello");
  EXPECT_EQ(server.connections(), 11);

  std::string loop = error_of<HTTPError>(
      [&] { open_public_page(*env, base + "/hop/0?end=11", PAGE_HEADERS, read_all); });
  EXPECT_EQ(loop.rfind("HTTP Error 301: The HTTP server returned a redirect error", 0), 0u) << loop;
  EXPECT_EQ(server.connections(), 11 + 11);

  error_of<HTTPError>([&] { open_public_page(*env, base + "/loop", PAGE_HEADERS, read_all); });
  EXPECT_EQ(server.connections(), 22 + 5);  // the first request and four repeats
}

// The redirect past a limit ends with the limit's error before its host is looked up, not
// with what the lookup would have said (or after waiting on a name server).
TEST_F(PinnedReads, TheRedirectPastALimitIsNeverLookedUp) {
  env->map_name("eleventh.test", {"127.0.0.1"});
  env->map_name("loop.test", {"127.0.0.1"});
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    const std::string host_header = request.header("Host");
    const std::string port = host_header.substr(host_header.rfind(':') + 1);
    // /hop/N/E/HOST redirects to /hop/N+1/E/HOST, and the redirect that reaches E to HOST.
    const std::vector<std::string> parts = split(request.target, "/");
    if (parts.size() == 5 && parts[1] == "hop" && std::stoi(parts[2]) < std::stoi(parts[3])) {
      const int next = std::stoi(parts[2]) + 1;
      const std::string rest = "/" + std::to_string(next) + "/" + parts[3] + "/" + parts[4];
      const std::string location = next == std::stoi(parts[3])
                                       ? "http://" + parts[4] + ":" + port + "/hop" + rest
                                       : "/hop" + rest;
      connection.write(testing::http_response(301, "Moved", {{"Location", location}}, ""));
      return;
    }
    if (request.target == "/loop") {
      connection.write(testing::http_response(307, "Again", {{"Location", "/loop"}}, ""));
      return;
    }
    answer_ok(request, connection);
  });
  const std::string base = server.base_url("public.test");
  // Within the limit the tenth redirect reaches its host.
  EXPECT_EQ(open_public_page(*env, base + "/hop/0/10/eleventh.test", PAGE_HEADERS, read_all).body,
            "hello");
  EXPECT_EQ(env->resolve_count("eleventh.test"), 1);

  for (const char* host : {"eleventh.test", "nowhere.test", "private.test"}) {
    SCOPED_TRACE(host);
    const int lookups = env->resolve_count(host);
    const std::string error = error_of<HTTPError>(
        [&] { open_public_page(*env, base + "/hop/0/11/" + host, PAGE_HEADERS, read_all); });
    EXPECT_EQ(error.rfind("HTTP Error 301: The HTTP server returned a redirect error", 0), 0u)
        << error;
    EXPECT_EQ(env->resolve_count(host), lookups);
  }
  // The first request and four repeats are looked up; the fifth repeat is not.
  error_of<HTTPError>([&] {
    open_public_page(*env, server.base_url("loop.test") + "/loop", PAGE_HEADERS, read_all);
  });
  EXPECT_EQ(env->resolve_count("loop.test"), 5);
}

TEST_F(PinnedReads, OverlongUrlsAreRefusedBeforeAnyConnection) {
  TestHttpServer server("127.0.0.1", answer_ok);
  const std::string base = server.base_url("public.test");
  const std::string at_limit = base + "/" + std::string(MAX_PAGE_URL_BYTES - base.size() - 1, 'a');
  // The longest URL still goes through libcurl whole.
  EXPECT_EQ(open_public_page(*env, at_limit, PAGE_HEADERS, read_all).body, "hello");
  ASSERT_EQ(server.connections(), 1);

  // Counted as sent: "\xC3\xA9" goes out as "%C3%A9".
  std::string encoded_too_long = base + "/";
  while (encoded_too_long.size() < MAX_PAGE_URL_BYTES / 2) encoded_too_long += "\xC3\xA9";
  for (const std::string& url : {at_limit + "a", encoded_too_long}) {
    EXPECT_EQ(error_of<PageFetchTargetRejected>(
                  [&] { open_public_page(*env, url, PAGE_HEADERS, read_all); }),
              "page URL is too long");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(env->resolve_count("public.test"), 1);
}

TEST_F(PinnedReads, ARedirectIsConnectedToTheAnswersItsCheckSaw) {
  // Later answers would point at the private listener; the hop must use the checked one.
  env->map_name_sequence("rebind.test", {{"127.0.0.1"}, {"127.0.0.2"}});
  TestHttpServer destination("127.0.0.1", answer_ok);
  const std::string location = "http://rebind.test:" + std::to_string(destination.port()) + "/";
  TestHttpServer server("127.0.0.1", [&](const TestRequest&, TestConnection& connection) {
    connection.write(testing::http_response(302, "Found", {{"Location", location}}, ""));
  });
  PageResponse response =
      open_public_page(*env, server.base_url("public.test") + "/", PAGE_HEADERS, read_all);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.url, location);
  EXPECT_EQ(env->resolve_count("rebind.test"), 1);
  EXPECT_EQ(env->resolve_count("public.test"), 1);
  EXPECT_EQ(destination.connections(), 1);
}

TEST_F(PinnedReads, OneResolutionPerOpenAndTheConnectionUsesIt) {
  // Later answers would point at the private listener; the read must use the first.
  TestHttpServer server("127.0.0.1", answer_ok);
  env->map_name_sequence("flip.test", {{"127.0.0.1"}, {"127.0.0.2"}});
  PageResponse response = open_public_page(
      *env, "http://flip.test:" + std::to_string(server.port()) + "/", PAGE_HEADERS, read_all);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(env->resolve_count("flip.test"), 1);
}

TEST_F(PinnedReads, ErrorStatusesRaiseHttpError) {
  TestHttpServer server("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(
        testing::http_response(404, "Not Found", {{"Content-Type", "text/html"}}, "gone"));
  });
  EXPECT_EQ(error_of<HTTPError>([&] {
              open_public_page(*env, server.base_url("public.test") + "/", PAGE_HEADERS, read_all);
            }),
            "HTTP Error 404: Not Found");
}

// The test environment's names and addresses, with a resolver that is worse in one way.
class OddResolver : public FetchEnvironment {
 public:
  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override {
    return names->resolve(host, port, stop_requested);
  }
  bool address_allowed(std::string_view address) const override {
    return names->address_allowed(address);
  }
  const WebTlsContext& tls() const override { return names->tls(); }
  const FetchTimeouts& timeouts() const override { return names->timeouts(); }

  std::shared_ptr<testing::PermissiveFetchEnvironment> names = testing::make_test_environment();
};

// Every lookup of a name is refused, as when all lookup threads wait on a silent name server.
class FullLookupPool final : public OddResolver {
 public:
  std::vector<ResolvedAnswer> resolve(const std::string&, int,
                                      const StopRequested&) const override {
    throw NameLookupsBusy();
  }
};

TEST(PinnedLiterals, AddressesNeedNoLookup) {
  FullLookupPool env;
  env.names->allow("::1");
  TestHttpServer v6("::1", answer_ok);
  TestHttpServer v4("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/to-v6") {
      connection.write(
          testing::http_response(302, "Found", {{"Location", v6.base_url() + "/page"}}, ""));
      return;
    }
    answer_ok(request, connection);
  });
  EXPECT_EQ(open_public_page(env, v4.base_url() + "/", PAGE_HEADERS, read_all).body, "hello");
  PageResponse redirected = open_public_page(env, v4.base_url() + "/to-v6", PAGE_HEADERS, read_all);
  EXPECT_EQ(redirected.body, "hello");
  EXPECT_EQ(redirected.url, v6.base_url() + "/page");
  EXPECT_EQ(provider_get(env, v6.base_url() + "/search", {}).body, "hello");
  EXPECT_EQ(v4.connections(), 2);
  EXPECT_EQ(v6.connections(), 2);
  // A name still needs its lookup.
  EXPECT_EQ(error_of<NameLookupsBusy>([&] {
              open_public_page(env, v4.base_url("public.test") + "/", PAGE_HEADERS, read_all);
            }),
            std::string("[Errno ") + std::to_string(EAI_AGAIN) + "] " + NAME_LOOKUPS_BUSY_TEXT);
}

// "silent.test" is never answered: its lookup waits until it is told to stop, or gives up by
// itself long after any deadline here, as a resolver with long time-outs would.
class SilentResolver final : public OddResolver {
 public:
  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override {
    if (host != "silent.test") return names->resolve(host, port, stop_requested);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < give_up) {
      if (stop_requested && stop_requested()) throw TransferStopped();
      never_answered_.wait_for(lock, std::chrono::milliseconds(20));
    }
    throw GaiError(EAI_AGAIN, "Temporary failure in name resolution");
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable never_answered_;
};

TEST(LookupDeadline, ASilentNameServerHoldsARequestNoLongerThanItsDeadline) {
  SilentResolver env;
  TestHttpServer server("127.0.0.1", [](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/moved") {
      connection.write(
          testing::http_response(302, "Found", {{"Location", "http://silent.test/page"}}, ""));
      return;
    }
    answer_ok(request, connection);
  });
  const std::string page = "page read exceeded its 2-second deadline";
  const std::string search = "search request exceeded its deadline";
  struct Case {
    const char* name;
    std::function<void()> request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"page", [&] { open_public_page(env, "http://silent.test/", PAGE_HEADERS, read_all); }, page},
      {"page excerpt", [&] { fetch_page_excerpt(env, "http://silent.test/", "q", ""); }, page},
      // The deadline, not the destination: no "blocked unsafe page-fetch redirect".
      {"redirected page",
       [&] {
         open_public_page(env, server.base_url("public.test") + "/moved", PAGE_HEADERS, read_all);
       },
       page},
      {"provider", [&] { provider_get(env, "https://silent.test/search", {}); }, search},
      {"own instance",
       [&] {
         provider_get(env, "http://silent.test:8080/search", {}, {}, {},
                      ProviderHost::USER_INSTANCE);
       },
       search},
  };
  for (const Case& c : cases) {
    // The deadline names the host that kept silent, which for the redirect is not the page's.
    std::string host;
    EXPECT_EQ(error_of<LookupDeadlineExceeded>([&] {
                try {
                  c.request();
                } catch (const LookupDeadlineExceeded& error) {
                  host = error.host();
                  throw;
                }
              }),
              c.error)
        << c.name;
    EXPECT_EQ(host, "silent.test") << c.name;
  }
  EXPECT_EQ(server.connections(), 1);
}

// "gaveup.test" is given up on at once, as a resolver whose own time-outs ran out would.
class GivingUpResolver final : public OddResolver {
 public:
  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override {
    if (host != "gaveup.test") return names->resolve(host, port, stop_requested);
    throw GaiError(EAI_AGAIN, "Temporary failure in name resolution");
  }
};

// A redirect whose destination the resolver gave up on is refused as any unsafe redirect,
// and keeps which host it was and what the resolver said, so a reader can leave that host be.
TEST(RedirectLookup, ARefusedRedirectKeepsItsDestinationAndTheResolversWord) {
  GivingUpResolver env;
  TestHttpServer server("127.0.0.1", [](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/moved") {
      connection.write(
          testing::http_response(302, "Found", {{"Location", "http://gaveup.test/page"}}, ""));
      return;
    }
    answer_ok(request, connection);
  });
  std::string destination;
  int code = 0;
  EXPECT_EQ(
      error_of<RedirectLookupFailed>([&] {
        try {
          open_public_page(env, server.base_url("public.test") + "/moved", PAGE_HEADERS, read_all);
        } catch (const RedirectLookupFailed& error) {
          destination = error.destination();
          code = error.lookup_code();
          throw;
        }
      }),
      "<urlopen error blocked unsafe page-fetch redirect: [Errno " + std::to_string(EAI_AGAIN) +
          "] Temporary failure in name resolution>");
  EXPECT_EQ(destination, "http://gaveup.test/page");
  EXPECT_EQ(code, EAI_AGAIN);
}

}  // namespace
}  // namespace kestrane
