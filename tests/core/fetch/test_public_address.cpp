/*
 * Checks the verdict of is_globally_routable_address on addresses given as text, and the strict
 * parsers directly. Two tables pair each address with its expected verdict, and a loop runs the
 * function on every row; the remaining tests cover zone suffixes, malformed text and the parsers'
 * own results. The tests share nothing but the constant tables, so they can run in any order and
 * need no network.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/public_address.h"

namespace kestrane {
namespace {

struct Case {
  const char* address;
  bool global;
};

// First and last address of every refused range, the exceptions, and neighbours just
// outside the ranges.
const std::vector<Case> IPV4_CASES = {
    {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
    {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
    {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
    {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
    {"127.0.0.0", false},       {"127.0.0.1", false},       {"127.255.255.255", false},
    {"169.254.0.0", false},     {"169.254.169.254", false}, {"169.254.255.255", false},
    {"172.15.255.255", true},   {"172.16.0.0", false},      {"172.31.255.255", false},
    {"172.32.0.0", true},       {"192.0.0.0", false},       {"192.0.0.8", false},
    {"192.0.0.9", true},        {"192.0.0.10", true},       {"192.0.0.11", false},
    {"192.0.0.170", false},     {"192.0.0.171", false},     {"192.0.0.255", false},
    {"192.0.1.0", true},        {"192.0.2.0", false},       {"192.0.2.255", false},
    {"192.168.0.0", false},     {"192.168.255.255", false}, {"198.17.255.255", true},
    {"198.18.0.0", false},      {"198.19.255.255", false},  {"198.20.0.0", true},
    {"198.51.100.0", false},    {"198.51.100.255", false},  {"203.0.113.0", false},
    {"203.0.113.255", false},   {"223.255.255.255", true},  {"224.0.0.0", false},
    {"224.0.0.1", false},       {"239.255.255.255", false}, {"240.0.0.0", false},
    {"255.255.255.254", false}, {"255.255.255.255", false}, {"8.8.8.8", true},
};

const std::vector<Case> IPV6_CASES = {
    {"::", false},
    {"::1", false},
    {"::2", false},
    {"::ffff:8.8.8.8", true},
    {"::ffff:192.168.0.1", false},
    {"::ffff:127.0.0.1", false},
    {"::ffff:10.0.0.1", false},
    {"::ffff:192.0.0.9", true},
    {"::8.8.8.8", false},  // IPv4-compatible: reserved ::/8
    {"64:ff9b::102:304", false},
    {"64:ff9b::808:808", false},
    {"64:ff9b:1::", false},
    {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false},
    {"100::", false},
    {"100::ffff:ffff:ffff:ffff", false},
    {"2001::", false},
    {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2001:1::1", true},
    {"2001:1::2", true},
    {"2001:1::3", false},
    {"2001:3::", true},
    {"2001:3:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:4:112::", true},
    {"2001:4:112:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:4:113::", false},
    {"2001:20::", true},
    {"2001:20::1", true},
    {"2001:2f:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:30::", true},
    {"2001:3f:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:200::", true},
    {"2001:db8::", false},
    {"2001:db8::1", false},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2002::", false},
    {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2003::", true},
    {"2606:4700::1111", true},
    {"3ffe:ffff::", true},
    {"3fff::", false},
    {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"3fff:1000::", true},
    {"4000::", false},
    {"fc00::", false},
    {"fc00::1", false},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe00::", false},
    {"fe80::", false},
    {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fec0::", false},
    {"fec0::1", false},
    {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"ff00::", false},
    {"ff02::1", false},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"200::", false},
    {"1000::", false},
    {"e000::", false},
    {"f800::", false},
};

TEST(PublicAddress, Ipv4RangesAndExceptions) {
  for (const Case& c : IPV4_CASES) {
    // The address is streamed because every row fails on this same line; without it a failure
    // would not say which row broke.
    EXPECT_EQ(is_globally_routable_address(c.address), c.global) << c.address;
  }
}

TEST(PublicAddress, Ipv6RangesExceptionsAndEmbeddedForms) {
  for (const Case& c : IPV6_CASES) {
    EXPECT_EQ(is_globally_routable_address(c.address), c.global) << c.address;
  }
}

// The zone plays no part in the verdict: fe80::1 stays refused and 2606:4700::1111 stays public
// whatever follows the "%".
TEST(PublicAddress, ZoneSuffixIsIgnored) {
  EXPECT_FALSE(is_globally_routable_address("fe80::1%eth0"));
  EXPECT_TRUE(is_globally_routable_address("2606:4700::1111%3"));
  EXPECT_TRUE(
      is_globally_routable_address("8.8.8.8%x"));  // cut at the first "%" whatever the family
  // An empty zone is cut like any other, leaving 8.8.8.8.
  EXPECT_TRUE(is_globally_routable_address("8.8.8.8%"));
}

TEST(PublicAddress, TextThatIsNoAddressIsRefused) {
  for (const char* text : {"",          "example.com", "08.8.8.8",          "8.8.8",
                           "8.8.8.8.8", "256.1.1.1",   "8.8.8.08",          "1.2.3.4 ",
                           " 1.2.3.4",  "2130706433",  "0x7f.0.0.1",        "127.1",
                           "[::1]",     ":::",         "1:2:3:4:5:6:7:8:9", "::ffff:127.0.0.01",
                           "12345::",   "g::1",        "::1/128",           "%eth0"}) {
    EXPECT_FALSE(is_globally_routable_address(text)) << text;
  }
}

TEST(PublicAddress, StrictParsing) {
  // Success is separate from the value: an address of all zeros still counts as parsed. A lone 0
  // is a valid part, while 00 in the next line is a leading zero.
  EXPECT_TRUE(parse_ipv4_strict("0.0.0.0"));
  EXPECT_FALSE(parse_ipv4_strict("00.0.0.0"));
  EXPECT_FALSE(parse_ipv4_strict("1.2.3"));
  // Six groups and a dotted quad, which stands for two more, make up the eight groups. The quad
  // follows the strict IPv4 rule, so 04 spoils the whole address.
  EXPECT_TRUE(parse_ipv6("1:2:3:4:5:6:1.2.3.4"));
  EXPECT_FALSE(parse_ipv6("1:2:3:4:5:6:1.2.3.04"));
  // 7f00:1 is the bytes 7f 00 00 01, or 127.0.0.1. The text form of a mapped address shortens the
  // zeros and writes the last 32 bits as a dotted quad.
  EXPECT_EQ(ip_to_text(*parse_ip_literal("0:0:0:0:0:ffff:7f00:1")), "::ffff:127.0.0.1");
}

}  // namespace
}  // namespace kestrane
