// Search providers reach only public addresses: every provider request and every redirect
// hop is checked by the page-fetch guard's address test before anything is connected, and
// only the origin of the user's own SearXNG instance may be on the local network. Listeners
// at the refused addresses count the connections that reach them.
#include <gtest/gtest.h>
#include <sched.h>

#include <clocale>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common/character_locale.h"
#include "backend/core/public_address.h"
#include "backend/core/web_search.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/support/forked_check.h"
#include "tests/support/private_mounts.h"
#include "tests/support/silent_name_server.h"

namespace kestrane {
namespace {

using testing::http_response;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

// Names from a map, addresses judged by the public-address test of production.
class PublicOnlyEnvironment final : public FetchEnvironment {
 public:
  PublicOnlyEnvironment() : names_(testing::test_tls(), testing::short_timeouts()) {}
  void map_name(const std::string& host, std::vector<std::string> addresses) {
    names_.map_name(host, std::move(addresses));
  }
  std::vector<ResolvedAnswer> resolve(const std::string& host, int port,
                                      const StopRequested& stop_requested) const override {
    return names_.resolve(host, port, stop_requested);
  }
  bool address_allowed(std::string_view address) const override {
    return is_globally_routable_address(address);
  }
  const WebTlsContext& tls() const override { return names_.tls(); }
  const FetchTimeouts& timeouts() const override { return names_.timeouts(); }

 private:
  testing::PermissiveFetchEnvironment names_;
};

const std::string SEARXNG_JSON =
    R"({"results":[{"title":"Kestrel","url":"https://example.com/k","content":"falcon"}]})";

// Counts whoever connects; answers with search results, which must never be used.
TestHttpServer listener_at(const std::string& address) {
  return TestHttpServer(address, [](const TestRequest&, TestConnection& connection) {
    connection.write(
        http_response(200, "OK", {{"Content-Type", "application/json"}},
                      R"({"results":[{"title":"Internal","url":"https://internal"}]})"));
  });
}

// The error a call raised as "Kind: message", or "no error".
std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const TypedError& error) {
    return error.type_name() + ": " + error.what();
  } catch (const std::exception& error) {
    return std::string("std::exception: ") + error.what();
  }
  return "no error";
}

// The DuckDuckGo (text and images) and Brave endpoints under names that answer `address`,
// where `target` listens: each request is refused with the non-public text, nothing reaches
// the listener, and no secret is in the text. "" when all holds, else what did not.
std::string public_providers_refuse(const std::string& address, const TestHttpServer& target) {
  auto env = std::make_shared<PublicOnlyEnvironment>();
  for (const char* name : {"html.ddg.test", "ddg.test", "brave.test"})
    env->map_name(name, {address});
  const std::string port = std::to_string(target.port());
  WebSearchEndpoints endpoints{"https://html.ddg.test:" + port, "https://ddg.test:" + port,
                               "https://brave.test:" + port};
  struct Case {
    const char* name;
    std::string host;
    std::function<void(const WebSearch&)> call;
  };
  const std::vector<Case> cases = {
      {"duckduckgo", "html.ddg.test", [](const WebSearch& c) { c.search("kestrels"); }},
      {"duckduckgo images", "ddg.test", [](const WebSearch& c) { c.search_images("kestrels"); }},
      {"brave", "brave.test", [](const WebSearch& c) { c.search("kestrels"); }},
  };
  std::string failures;
  for (const Case& c : cases) {
    const std::string provider = c.name == std::string("brave") ? "brave" : "duckduckgo";
    WebSearch client(provider, "secret-key", std::nullopt, endpoints, env);
    const std::string outcome = outcome_of([&] { c.call(client); });
    const std::string want =
        "URLError: <urlopen error search provider URL resolved to a "
        "non-public address (https://" +
        c.host + ":" + port + ")>";
    if (outcome != want) failures += std::string(c.name) + " at " + address + ": " + outcome + "\n";
  }
  if (target.connections() != 0) {
    failures += std::to_string(target.connections()) + " connections reached " + address + "\n";
  }
  return failures;
}

TEST(ProviderAddresses, LoopbackEndpointsAreRefusedBeforeAnyConnection) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    TestHttpServer target = listener_at(address);
    EXPECT_EQ(public_providers_refuse(address, target), "");
  }
}

// In network namespaces of its own, where loopback also holds a private and the link-local
// metadata address, so that a listener at each shows that nothing connects there.
TEST(ProviderAddresses, PrivateAndLinkLocalEndpointsAreRefusedBeforeAnyConnection) {
  const testing::PrivateMountResult result = testing::runInPrivateMounts(
      []() -> std::string {
        std::string failures;
        for (const char* address : {"10.0.0.1", "169.254.169.254"}) {
          if (std::string refused = testing::add_loopback_address(address); !refused.empty()) {
            return refused;
          }
          TestHttpServer target = listener_at(address);
          failures += public_providers_refuse(address, target);
        }
        return failures;
      },
      CLONE_NEWNET);
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

// The user's SearXNG on loopback, which the address test alone would refuse.
class OwnInstance : public ::testing::Test {
 protected:
  OwnInstance() { env->map_name("searx.lan", {"127.0.0.1"}); }

  void redirect(std::string location) {
    std::lock_guard<std::mutex> lock(mutex);
    redirect_to = std::move(location);
  }

  // Redirects a search to `redirect_to` (when set); answers results otherwise.
  void serve(const TestRequest& request, TestConnection& c) {
    std::string location;
    {
      std::lock_guard<std::mutex> lock(mutex);
      location = redirect_to;
    }
    if (!location.empty() && request.target.rfind("/search?", 0) == 0) {
      c.write(http_response(302, "Found", {{"Location", location}}, ""));
      return;
    }
    c.write(http_response(200, "OK", {}, SEARXNG_JSON));
  }

  std::mutex mutex;
  std::string redirect_to;
  TestHttpServer instance{"127.0.0.1",
                          [this](const TestRequest& r, TestConnection& c) { serve(r, c); }};
  // The same instance over IPv6, named with the zone of the loopback interface.
  TestHttpServer instance_v6{"::1",
                             [this](const TestRequest& r, TestConnection& c) { serve(r, c); }};
  std::shared_ptr<PublicOnlyEnvironment> env = std::make_shared<PublicOnlyEnvironment>();

  std::vector<SearchResult> search(const std::string& base) const {
    return WebSearch("searxng", std::nullopt, base, WebSearchEndpoints{}, env).search("kestrels");
  }
  std::string port() const { return std::to_string(instance.port()); }
  std::string zoned_base(const std::string& zone) const {
    return "http://[::1%25" + zone + "]:" + std::to_string(instance_v6.port());
  }
};

TEST_F(OwnInstance, ItsOriginIsReachedOnTheLocalNetwork) {
  for (const std::string& base :
       {instance.base_url(), "http://searx.lan:" + port() + "/", zoned_base("lo") + "/"}) {
    std::vector<SearchResult> results = search(base);
    ASSERT_EQ(results.size(), 1u) << base;
    EXPECT_EQ(results[0].title, "Kestrel");
  }
  // A redirect within its own origin is followed.
  redirect("/results?q=kestrels&format=json");
  EXPECT_EQ(search(instance.base_url()).size(), 1u);
  EXPECT_EQ(instance.requests().back().target, "/results?q=kestrels&format=json");
  redirect(zoned_base("lo") + "/results?q=kestrels&format=json");
  EXPECT_EQ(search(zoned_base("lo")).size(), 1u);
  EXPECT_EQ(instance_v6.requests().back().target, "/results?q=kestrels&format=json");
}

TEST_F(OwnInstance, ARedirectToAnotherOriginIsCheckedLikeAnyOther) {
  TestHttpServer elsewhere = listener_at("127.0.0.2");
  TestHttpServer beside = listener_at("127.0.0.1");  // the same host, another port
  TestHttpServer v6 = listener_at("::1");
  const std::string tail = "/search?q=kestrels&token=s3cret";
  struct Case {
    std::string location;
    std::string want;        // the error text after "URLError: <urlopen error search provider "
    bool over_ipv6 = false;  // the instance named with the loopback zone
  };
  const std::string hint = "; only the configured instance's own origin may be on a local network>";
  const std::vector<Case> cases = {
      {elsewhere.base_url() + tail,
       "redirect URL resolved to a non-public address (" + elsewhere.base_url() + ")" + hint},
      {beside.base_url() + tail,
       "redirect URL resolved to a non-public address (" + beside.base_url() + ")" + hint},
      {v6.base_url() + tail,
       "redirect URL resolved to a non-public address (" + v6.base_url() + ")" + hint},
      // Another scheme is another origin, on the instance's own host and port too.
      {"https://127.0.0.1:" + port() + tail,
       "redirect URL resolved to a non-public address (https://127.0.0.1:" + port() + ")" + hint},
      // Credentials that spell the instance's origin do not make another host its origin.
      {"http://127.0.0.1:" + port() + "@127.0.0.2:" + std::to_string(elsewhere.port()) + tail,
       "redirect URL credentials are not allowed (http://127.0.0.2:" +
           std::to_string(elsewhere.port()) + ")" + hint},
      // The same address through another interface is another origin.
      {zoned_base("eth0") + tail,
       "redirect URL resolved to a non-public address (" + zoned_base("eth0") + ")" + hint, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    redirect(c.location);
    const TestHttpServer& at = c.over_ipv6 ? instance_v6 : instance;
    const int before = at.connections();
    EXPECT_EQ(outcome_of([&] { search(c.over_ipv6 ? zoned_base("lo") : instance.base_url()); }),
              "URLError: <urlopen error search provider " + c.want);
    EXPECT_EQ(at.connections() - before, 1);
  }
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_EQ(beside.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
}

// libcurl would send a user name and password as an Authorization header, at the instance's
// own origin as anywhere else: they are refused there too, the configured address's included.
TEST_F(OwnInstance, CredentialsAreRefusedAtItsOwnOriginToo) {
  const std::string hint = "; only the configured instance's own origin may be on a local network>";
  const std::string own = instance.base_url();
  const std::string tail = ":" + port() + "/results?q=kestrels&format=json";
  const std::string v6_port = std::to_string(instance_v6.port());
  struct Case {
    std::string base;
    std::string location;  // "" for no redirect
    std::string want;      // the error text after "URLError: <urlopen error search provider "
  };
  const std::vector<Case> cases = {
      {own, "http://u:p@127.0.0.1" + tail,
       "redirect URL credentials are not allowed (" + own + ")" + hint},
      {own, "http://u@127.0.0.1" + tail,
       "redirect URL credentials are not allowed (" + own + ")" + hint},
      {own, "http://@127.0.0.1" + tail,
       "redirect URL credentials are not allowed (" + own + ")" + hint},
      {zoned_base("lo"), "http://u:p@[::1%25lo]:" + v6_port + "/results",
       "redirect URL credentials are not allowed (" + zoned_base("lo") + ")" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " to " + c.location);
    redirect(c.location);
    const int before = instance.connections() + instance_v6.connections();
    EXPECT_EQ(outcome_of([&] { search(c.base); }),
              "URLError: <urlopen error search provider " + c.want);
    EXPECT_EQ(instance.connections() + instance_v6.connections() - before,
              c.location.empty() ? 0 : 1);
  }
  // The configured address with them is not used at all: nothing is sent.
  redirect("");
  const int before = instance.connections();
  EXPECT_EQ(outcome_of([&] { search("http://u:p@searx.lan:" + port()); }),
            "RuntimeError: SEARXNG_URL is not used: it holds a user name or password, which are "
            "never sent");
  EXPECT_EQ(instance.connections(), before);
  for (const TestHttpServer* server : {&instance, &instance_v6}) {
    for (const TestRequest& request : server->requests()) {
      EXPECT_FALSE(request.has_header("Authorization")) << request.request_line;
    }
  }
}

// An instance at an internationalised name is the user's own as well, in the character
// locale the backend runs with, and a name that does not resolve is named in the error.
// Each search runs in a forked child, which keeps the locale to itself.
TEST_F(OwnInstance, AnInternationalisedNameIsItsOwnOrigin) {
  env->map_name("xn--bcher-kva.test", {"127.0.0.1"});
  const std::string idn_base = "http://b\u00fccher.test:" + port();
  const std::string unresolved = "URLError: <urlopen error Could not resolve host: ";
  struct Case {
    std::string base;
    std::string location;  // "" for no redirect
    std::string want;
  };
  const std::vector<Case> cases = {
      {idn_base, "", "1 result"},
      // Its ASCII form names the same origin.
      {idn_base + "/", "http://xn--bcher-kva.test:" + port() + "/results?q=kestrels&format=json",
       "1 result"},
      {"http://b\u00fccher.invalid:" + port(), "", unresolved + "xn--bcher-kva.invalid>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " to " + c.location);
    redirect(c.location);
    const size_t before = instance.requests().size();
    const std::string outcome = testing::run_forked([&]() -> std::string {
      if (!use_utf8_character_locale()) return "SKIP no UTF-8 character locale";
      size_t found = 0;
      const std::string error = outcome_of([&] { found = search(c.base).size(); });
      return error == "no error" ? std::to_string(found) + " result" : error;
    });
    if (outcome.rfind("SKIP ", 0) == 0) GTEST_SKIP() << outcome.substr(5);
    EXPECT_EQ(outcome, c.want);
    const std::vector<TestRequest> requests = instance.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Host"), "xn--bcher-kva.test:" + port());
    }
  }
  // Where libcurl cannot convert it (the C locale), the name is given as it was written.
  redirect("");
  EXPECT_EQ(testing::run_forked([&] {
              std::setlocale(LC_CTYPE, "C");
              return outcome_of([&] { search("http://b\u00fccher.invalid:" + port()); });
            }),
            unresolved + "b\u00fccher.invalid>");
}

// The instance's redirect to the metadata address, where a listener stands in a network
// namespace of the test's own.
TEST(OwnInstanceRedirect, TheMetadataAddressIsNeverReached) {
  const testing::PrivateMountResult result = testing::runInPrivateMounts(
      []() -> std::string {
        if (std::string refused = testing::add_loopback_address("169.254.169.254");
            !refused.empty()) {
          return refused;
        }
        TestHttpServer metadata = listener_at("169.254.169.254");
        const std::string location = metadata.base_url() + "/latest/meta-data/";
        TestHttpServer instance("127.0.0.1", [&](const TestRequest&, TestConnection& c) {
          c.write(http_response(301, "Moved", {{"Location", location}}, ""));
        });
        WebSearch client("searxng", std::nullopt, instance.base_url(), WebSearchEndpoints{},
                         std::make_shared<PublicOnlyEnvironment>());
        std::string outcome = outcome_of([&] { client.search("kestrels"); });
        if (metadata.connections() != 0) outcome += "; the metadata address was reached";
        return outcome;
      },
      CLONE_NEWNET);
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text.rfind("URLError: <urlopen error search provider redirect URL resolved to "
                              "a non-public address (http://169.254.169.254:",
                              0),
            0u)
      << result.text;
  EXPECT_EQ(result.text.find("reached"), std::string::npos) << result.text;
}

// A public provider's redirect to a local address is refused the same way; the secret it
// carries is in no error text.
TEST(PublicProviderRedirect, ToALocalAddressIsRefused) {
  TestHttpServer internal = listener_at("127.0.0.2");
  testing::TlsIdentity identity = testing::shared_pki().issue({"localhost"}, {"127.0.0.1"});
  const std::string location = internal.base_url() + "/admin?key=secret-key";
  TestHttpServer provider(
      "127.0.0.1",
      [&](const TestRequest&, TestConnection& c) {
        c.write(http_response(302, "Found", {{"Location", location}}, ""));
      },
      &identity);
  // 127.0.0.1 stands in for a public address here; 127.0.0.2 stays local.
  auto env = testing::make_test_environment();
  WebSearchEndpoints endpoints{provider.base_url(), provider.base_url(), provider.base_url()};
  const std::string want =
      "URLError: <urlopen error search provider redirect URL resolved to a "
      "non-public address (" +
      internal.base_url() + ")>";
  for (const char* name : {"duckduckgo", "brave"}) {
    WebSearch client(name, "secret-key", std::nullopt, endpoints, env);
    EXPECT_EQ(outcome_of([&] { client.search("kestrels"); }), want) << name;
  }
  WebSearch images("duckduckgo", std::nullopt, std::nullopt, endpoints, env);
  EXPECT_EQ(outcome_of([&] { images.search_images("kestrels"); }), want);
  EXPECT_EQ(provider.connections(), 3);
  EXPECT_EQ(internal.connections(), 0);
}

}  // namespace
}  // namespace kestrane
