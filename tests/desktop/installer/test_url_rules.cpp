#include "desktop/installer/url_rules.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(UrlAuthority, Cases) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://models.test/a.zip", true},
      {"https://models.test:443/a.zip", true},
      {"https://models.test", true},
      {"https://[2606:4700::1111]:443/a", true},
      {"https://[2606:4700::1111]/a", true},
      {"models.test/a", false},                 // no "://"
      {"https:///a", false},                    // empty authority
      {"https://user@models.test/a", false},    // user information
      {"https://models%2etest/a", false},       // percent-encoding
      {"https://mod els.test/a", false},        // blank
      {"https://mod\xC3\xA9ls.test/a", false},  // non-ASCII
      {"https://models\\.test/a", false},
      {"https://models.test\"/a", false},
      {"https://[2606:4700::1111]x/a", false},  // letter after the bracket
      {"https://[]/a", false},
      {"https://[not-ipv6]/a", false},
      {"https://[2606:4700::1111/a", false},  // no closing bracket
      {"https://[2606:4700::1111]:0/a", false},
      {"https://[2606:4700::1111]:65536/a", false},
      {"https://2606:4700::1111/a", false},  // bare IPv6: two ":"
      {"https://models.test:/a", false},     // empty port
      {"https://:443/a", false},             // empty host
      {"https://models.test:99999999999/a", false},
      {"https://models.test:+443/a", false},
      {"https://mod]els.test/a", false},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(isAcceptableURLAuthority(url), expected) << url;
  }
}

TEST(PublicHost, NamesAndLocalhostForms) {
  for (const char* host : {"models.test", "1.2.3.example", "cdn.models.test.", "8.8.8.8",
                           "2606:4700::1111", "1.16777215"}) {
    EXPECT_TRUE(isPublicHost(host)) << host;
  }
  for (const char* host : {"", "localhost", "LOCALHOST.", "localhost...", "api.localhost",
                           "a%b.test", "caf\xC3\xA9.test", "..."}) {
    EXPECT_FALSE(isPublicHost(host)) << host;
  }
}

TEST(PublicHost, Ipv4LiteralsReadLikeInetAton) {
  for (const char* host :
       {"127.1", "0x7f.1", "0X7F.1", "0177.0.0.1", "2130706433", "10.1", "192.168.1.1",
        "169.254.0.1", "100.64.0.1", "172.31.255.255", "198.18.0.1", "224.0.0.1", "255.255.255.255",
        "0.0.0.0", "192.0.2.1", "203.0.113.9", "192.88.99.1"}) {
    EXPECT_FALSE(isPublicHost(host)) << host;
  }
  for (const char* host : {"1.2.3.4.5", "1a.2b", "256.1.1.1", "08.1.1.1", "0x.1", "1.0x1g"}) {
    EXPECT_FALSE(isPublicHost(host)) << host;  // invalid literals
  }
  EXPECT_EQ(parseIPv4Address("1.16777215"), IPv4Reading(std::uint32_t{0x01FFFFFF}));
  EXPECT_EQ(parseIPv4Address("0x7f.1"), IPv4Reading(std::uint32_t{0x7F000001}));
  EXPECT_EQ(parseIPv4Address("2130706433"), IPv4Reading(std::uint32_t{0x7F000001}));
  EXPECT_EQ(parseIPv4Address("1..2"), IPv4Reading(NotAnAddressLiteral{}));
  EXPECT_EQ(parseIPv4Address("1.2.3.example"), IPv4Reading(NotAnAddressLiteral{}));
  EXPECT_EQ(parseIPv4Address("1.2.3.4.5"), IPv4Reading(InvalidAddressLiteral{}));
  EXPECT_EQ(parseIPv4Address("1.256.1"), IPv4Reading(InvalidAddressLiteral{}));
  EXPECT_EQ(parseIPv4Address("1.2.65536"), IPv4Reading(InvalidAddressLiteral{}));
  EXPECT_EQ(parseIPv4Address("4294967296"), IPv4Reading(InvalidAddressLiteral{}));
  EXPECT_EQ(parseIPv4Address("0x-0.1"), IPv4Reading(std::uint32_t{0x00000001}));
}

TEST(PublicHost, Ipv6Blocks) {
  for (const char* host : {"::1", "fe80::1", "fd00::1", "2001:db8::1", "2002::1", "3fff::1",
                           "2001::1", "::ffff:8.8.8.8", "ff02::1", "2001:db8"}) {
    EXPECT_FALSE(isPublicHost(host)) << host;
  }
  for (const char* host : {"2606:4700::1111", "2001:200::1", "3fff:1000::1"}) {
    EXPECT_TRUE(isPublicHost(host)) << host;
  }
}

TEST(PayloadUrlSyntax, Rfc3986References) {
  const auto parsed = parsePayloadURL("HTTPS://u:p@[2606:4700::1]:8443/a%20b?q#f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "HTTPS");
  EXPECT_EQ(parsed->host, "2606:4700::1");
  EXPECT_TRUE(parsed->hasUser);
  EXPECT_TRUE(parsed->hasPassword);
  EXPECT_TRUE(parsed->hasFragment);
  EXPECT_EQ(parsePayloadURL("https://models.test/a")->host, "models.test");
  EXPECT_TRUE(parsePayloadURL("models.test/a.zip")->scheme.empty());
  for (const char* bad : {"", "https://a b/", "https://x/%4", "https://x/%zz", "https://x/a|b",
                          "https://x/\x7f", "https://x/caf\xC3\xA9", "https://[::1/",
                          "https://x/[a]", "https://x:8a/", "https://x/#a#b", "1a:b"}) {
    EXPECT_FALSE(parsePayloadURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrane
