#include "desktop/app/navigation_policy.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(NavigationPolicy, KeepsTheChatOnItsBackendAndSendsTheWebOutside) {
  constexpr int PORT = 8771;
  const auto allow = NavigationDecision::allow;
  const auto cancel = NavigationDecision::cancel;
  const auto outside = NavigationDecision::openOutside;
  struct Case {
    std::optional<std::string> uri;
    std::optional<int> port;
    NavigationDecision expected;
  } cases[] = {
      {std::nullopt, PORT, allow},
      {"http://127.0.0.1:8771", PORT, allow},
      {"http://127.0.0.1:8771/", PORT, allow},
      {"http://127.0.0.1:8771/chats/12?q=a%20b#end", PORT, allow},
      {"HTTP://127.0.0.1:8771/", PORT, allow},
      {"http://127.0.0.1/", std::nullopt, allow},
      {"https://127.0.0.1:8771/", PORT, cancel},
      {"http://localhost:8771/", PORT, cancel},
      {"http://127.0.0.1:8772/", PORT, cancel},
      {"http://127.0.0.1/", PORT, cancel},
      {"ws://127.0.0.1:8771/", PORT, cancel},
      {"https://example.org/page", PORT, outside},
      {"http://example.org:8771/", PORT, outside},
      {"HTTPS://news.example/", PORT, outside},
      {"mailto:someone@example.org", PORT, outside},
      {"http://LOCALHOST:8771/", PORT, outside},
      {"ftp://example.org/file", PORT, cancel},
      {"file:///etc/passwd", PORT, cancel},
      {"data:text/html,<p>hi</p>", PORT, cancel},
      {"javascript:alert(1)", PORT, cancel},
      {"about:blank", PORT, cancel},
      {"no scheme at all", PORT, cancel},
      {"", PORT, cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideNavigation(c.uri, c.port), c.expected) << c.uri.value_or("(no address)");
  }
}

}  // namespace
}  // namespace kestrane
