/*
 * Exercises the checks that decide whether a local HTTP request is accepted, and the proof by
 * which a server shows it holds the token. Cookie parsing, comparing Origin with Host, and the
 * policy on both headers are driven by tables of header values. The health proof is made once for
 * a token, a challenge and a process id, then verified with one of these or the proof itself
 * altered at a time. The last tests pin the results of the string comparison and the exact session
 * cookie text.
 */
#include <gtest/gtest.h>

#include "backend/common/health_proof.h"
#include "backend/server/desktop_auth.h"

namespace kestrane {
namespace {

TEST(CookieHeader, ParsesListsAndRefusesMalformedOnes) {
  // The lone space after the last semicolon is an empty item and is skipped rather than refused.
  auto cookies = parse_cookie_header("a=1; kestrane_session=\"x\\\"y\"; kestrane_session=z ;");
  ASSERT_TRUE(cookies.has_value());
  EXPECT_EQ(cookies->at("a"), "1");
  EXPECT_EQ(cookies->at("kestrane_session"), "z");  // the later item wins
  EXPECT_EQ(parse_cookie_header("k=\"quoted\"")->at("k"), "quoted");
  // An empty header gives an empty map, whereas a malformed one gives no map at all; callers can
  // tell the two apart.
  EXPECT_TRUE(parse_cookie_header("")->empty());
  // One bad item refuses the whole header. The items fail for a missing equals sign, an empty
  // name, a space in the name, an unclosed quote and a quote inside a bare value.
  for (const char* bad : {"novalue", "=x", "a b=1", "k=\"open", "k=a\"b"}) {
    EXPECT_FALSE(parse_cookie_header(bad).has_value()) << bad;
  }
}

TEST(OriginNamesHost, SchemeHostAndPortOfTheHostHeader) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765", "127.0.0.1:8765", true},
      {"HTTP://Example.LAN:8765", "example.lan:8765", true},
      {"http://example.lan", "example.lan", true},
      {"http://example.lan:80", "example.lan", true},
      {"http://example.lan", "example.lan:80", true},
      {"http://[::1]:8765", "[::1]:8765", true},
      {"http://localhost:8765", "127.0.0.1:8765", false},
      {"http://127.0.0.1:8766", "127.0.0.1:8765", false},
      {"http://127.0.0.1", "127.0.0.1:8765", false},
      {"https://127.0.0.1:8765", "127.0.0.1:8765", false},
      {"http://127.0.0.1:8765/", "127.0.0.1:8765", false},
      {"http://user@127.0.0.1:8765", "127.0.0.1:8765", false},
      {"http://127.0.0.1:08765x", "127.0.0.1:8765", false},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", false},
      {"http://[::1]x:8765", "[::1]x:8765", false},
      {"http://", "", false},
      {"null", "127.0.0.1:8765", false},
      {"", "127.0.0.1:8765", false},
      {"http://127.0.0.1:8765", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_names_host(c.origin, c.host), c.same) << c.origin << " / " << c.host;
  }
}

TEST(LoopbackHeaders, DesktopModeAndTheNoTokenLoopbackRules) {
  struct Case {
    LoopbackPolicy policy;
    const char* host;
    const char* origin;
    bool ok;
  };
  // The initializers are positional: desktop mode first, port third, announced host last. The
  // second value is what separates open_any from open_loopback, and with it false a foreign Host
  // and Origin pass.
  const LoopbackPolicy desktop{true, true, 8765, ""};
  const LoopbackPolicy open_loopback{false, true, 8765, ""};
  const LoopbackPolicy open_any{false, false, 8765, ""};
  const std::vector<Case> cases = {
      {desktop, "127.0.0.1:8765", "", true},
      {desktop, "127.0.0.1:8765", "http://127.0.0.1:8765", true},
      {desktop, "localhost:8765", "", false},
      {desktop, "127.0.0.1", "", false},
      {desktop, "127.0.0.1:8766", "", false},
      {desktop, "", "", false},
      {desktop, "127.0.0.1:8765", "null", false},
      {desktop, "127.0.0.1:8765", "http://localhost:8765", false},
      {open_loopback, "localhost:8765", "http://localhost:8765", true},
      {open_loopback, "[::1]:8765", "", true},
      {open_loopback, "127.0.0.1:8765", "http://[::1]:8765", true},
      {open_loopback, "evil.example:8765", "", false},
      {open_loopback, "127.0.0.1:8765", "http://evil.example", false},
      {open_loopback, "localhost:9999", "", false},
      // Host names in any letter case, the port and scheme as strict as ever.
      {open_loopback, "LocalHost:8765", "", true},
      {open_loopback, "LOCALHOST:8765", "http://LOCALHOST:8765", true},
      {open_loopback, "127.0.0.1:8765", "http://LocalHost:8765", true},
      {open_loopback, "LOCALHOST:8766", "", false},
      {open_loopback, "LOCALHOST", "", false},
      {open_loopback, "LOCALHOST:8765", "http://LOCALHOST:8766", false},
      {open_loopback, "LOCALHOST:8765", "https://LOCALHOST:8765", false},
      {open_loopback, "LOCALHOST:8765", "http://LOCALHOST:8765/", false},
      {open_loopback, "LOCALHOST:8765", "http:/", false},
      {open_loopback, "Evil.Example:8765", "", false},
      {open_loopback, "localhost:8765", "http://Evil.Example:8765", false},
      {desktop, "LOCALHOST:8765", "", false},
      {open_any, "evil.example", "http://evil.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_headers_valid(c.policy, c.host, c.origin), c.ok)
        << c.host << " / " << c.origin << " desktop=" << c.policy.desktop_mode;
  }
}

// Every form of the announced address a browser or curl sends passes; other names and ports
// still fail, and desktop mode keeps its one exact Host.
TEST(LoopbackHeaders, TheAnnouncedAddressInEveryFormAClientSends) {
  struct Case {
    LoopbackPolicy policy;
    const char* host;
    const char* origin;
    bool ok;
  };
  // Port 80 gets its own policies because it is the one port an http client may leave out; with
  // 8765 a missing port is a mismatch.
  const LoopbackPolicy port_80{false, true, 80, "127.0.0.1"};
  const LoopbackPolicy second_address{false, true, 8765, "127.0.0.2"};
  const LoopbackPolicy long_v6{false, true, 8765, "[0:0:0:0:0:0:0:1]"};
  const LoopbackPolicy named{false, true, 8765, "kestrane.test"};
  const LoopbackPolicy desktop_80{true, true, 80, "127.0.0.1"};
  const std::vector<Case> cases = {
      // The default port left out, as browsers and curl do, or given.
      {port_80, "127.0.0.1", "", true},
      {port_80, "127.0.0.1:80", "", true},
      {port_80, "localhost", "http://localhost", true},
      {port_80, "[::1]", "http://[::1]:80", true},
      {port_80, "127.0.0.1", "http://127.0.0.1", true},
      {port_80, "127.0.0.1:80", "http://127.0.0.1", true},
      {port_80, "evil.example", "", false},
      {port_80, "evil.example:80", "", false},
      {port_80, "127.0.0.1:8080", "", false},
      {port_80, "127.0.0.1:", "", false},
      {port_80, "127.0.0.1", "http://evil.example", false},
      {port_80, "127.0.0.1", "http://127.0.0.1:8080", false},
      {port_80, "", "", false},
      // The address given to --host, beside the usual loopback names.
      {second_address, "127.0.0.2:8765", "", true},
      {second_address, "127.0.0.2:8765", "http://127.0.0.2:8765", true},
      {second_address, "127.0.0.1:8765", "", true},
      {second_address, "127.0.0.2", "", false},
      {second_address, "127.0.0.2:8766", "", false},
      {second_address, "127.0.0.3:8765", "", false},
      {second_address, "127.0.0.2:8765", "http://127.0.0.3:8765", false},
      {long_v6, "[0:0:0:0:0:0:0:1]:8765", "http://[0:0:0:0:0:0:0:1]:8765", true},
      {long_v6, "0:0:0:0:0:0:0:1:8765", "", false},
      {named, "Kestrane.Test:8765", "", true},
      {named, "evil.kestrane.test:8765", "", false},
      // No announced name lets an empty one pass.
      {{false, true, 8765, ""}, ":8765", "", false},
      {desktop_80, "127.0.0.1:80", "http://127.0.0.1:80", true},
      {desktop_80, "127.0.0.1", "", false},
      {desktop_80, "127.0.0.1:80", "http://127.0.0.1", false},
      {{true, true, 8765, "127.0.0.2"}, "127.0.0.2:8765", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_headers_valid(c.policy, c.host, c.origin), c.ok)
        << c.host << " / " << c.origin << " port " << c.policy.port << " announced "
        << c.policy.announced_host << " desktop=" << c.policy.desktop_mode;
  }
}

TEST(HealthProof, VerifiesOnlyTheRightKeyTagChallengeAndPid) {
  // Sixty-four 'c' characters are also valid hex for 32 bytes of 0xcc, which lets a check below
  // tell a key made of the token's text from one made of its decoded bytes.
  const std::string token(64, 'c');
  const std::string challenge = std::string(32, '1') + std::string(32, 'e');
  std::string proof = health_proof(token, challenge, 4242);
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(proof, health_proof(token, challenge, 4242));
  // Pinning the message at 88 bytes catches a change of layout that would go unnoticed if only
  // this program's own maker and verifier were compared with each other.
  EXPECT_EQ(health_proof_message(challenge, 4242).size(), 84u + 4u);
  EXPECT_TRUE(verify_health_proof(token, challenge, 4242, proof));
  // The proof is hex, so its letter case must not matter. The cast to unsigned char is needed
  // because std::toupper is undefined for negative values other than EOF.
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_health_proof(token, challenge, 4242, upper));
  // The process id is part of what is proved, so a proof made for process 4242 is of no use for
  // 4243.
  EXPECT_FALSE(verify_health_proof(token, challenge, 4243, proof));
  EXPECT_NE(health_proof(token, challenge, 4243), proof);
  // Keyed with the hex-decoded token instead of its text: does not verify.
  EXPECT_FALSE(verify_health_proof(std::string(32, '\xcc'), challenge, 4242, proof));
  // A proof of 63 characters is refused for its length; the next one has the full 64 but starts
  // with characters that are not hex digits.
  EXPECT_FALSE(verify_health_proof(token, challenge, 4242, proof.substr(1)));
  EXPECT_FALSE(verify_health_proof(token, challenge, 4242, "zz" + proof.substr(2)));
}

TEST(HealthProof, ConstantTimeEquality) {
  // Only the results are checked here, not the time taken: a difference in the last byte, a longer
  // string with the same start, and an empty string against a filled one.
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
}

TEST(SessionCookie, ExactForm) {
  // The whole string is compared, so the order and spelling of the attributes count. HttpOnly
  // keeps page scripts from reading the cookie, and SameSite=Strict keeps browsers from sending it
  // with cross-site requests.
  EXPECT_EQ(desktop_session_cookie("tok"),
            "kestrane_session=tok; Path=/; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace kestrane
