// Cases where a reader once differed from the Python function it follows (urllib's
// urljoin and urlsplit, ipaddress, datetime.fromisoformat, int and float).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/common/iso_datetime.h"
#include "backend/common/text.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/public_address.h"
#include "backend/core/url_parts.h"

namespace kestrane {
namespace {

using namespace std::string_literals;

// The text comes as a function because the callers' lambdas dereference the value; it must run
// only after the value is known to be there. The test is for presence, so a parsed 0 would give
// "0" and not "refused".
std::string refused_or(const auto& value, const std::function<std::string()>& text) {
  return value ? text() : "refused";
}

// The netloc keeps the brackets of an IPv6 host, hence "[::1]" in the table. Only ValueError
// counts as a refusal; another exception leaves the helper and fails the test.
std::string split_host(const std::string& url) {
  try {
    return split_url_strict(url).netloc;
  } catch (const ValueError&) {
    return "refused";
  }
}

std::string ascii_host(const std::string& host) {
  try {
    return idna_to_ascii_host(host);
  } catch (const ValueError&) {
    return "refused";
  }
}

// Gives the year alone, so the dates in the table must not depend on the machine's time zone: 1
// July 1600 is in 1600 under every offset. 9999-12-31T23:59:59-14:00 is 13:59:59 UTC on the first
// day of year 10000, which even a zone at -12:00 still places beyond 9999.
std::string local_year(const std::string& text) {
  auto t = parse_iso_datetime(text);
  return refused_or(t, [&] { return std::to_string(t->year); });
}

std::string int_text(const std::string& text) {
  auto v = parse_int(text);
  return refused_or(v, [&] { return std::to_string(*v); });
}

// std::to_string writes six decimals, so 1.5 appears as "1.500000" in the table and not as Python
// would print it.
std::string float_text(const std::string& text) {
  auto v = parse_float(text);
  return refused_or(v, [&] { return std::to_string(*v); });
}

// The join rows turn on which segment a ";" belongs to. In "g;/h;" only the last segment loses its
// empty params, so the inner "g;" stays. For "..;x" against /d/f the ".." is resolved without its
// params, giving "/", and ";x" is then put back.
TEST(PythonDifferences, EachReaderAgreesWithPython) {
  // The expected text is written by hand in the format of the helpers above; no Python runs. The
  // call is held in a function so that it happens in the loop at the end.
  struct Case {
    std::string what;
    std::function<std::string()> observe;
    std::string python;
  };
  // Literals with an embedded NUL need the s suffix. As a plain const char* the text would end at
  // the NUL, and the reader would get "example.com" and rightly accept it, testing nothing.
  const std::vector<Case> cases = {
      // An embedded NUL once ended the IPv6 literal early.
      {"bracketed IPv6 with a NUL", [] { return split_host("http://[::1\0zzz]/"s); }, "refused"},
      {"public IPv6 with a NUL",
       [] { return std::to_string(is_globally_routable_address("2001:4860::8888\0zzz"s)); }, "0"},
      {"plain bracketed IPv6", [] { return split_host("http://[::1]/"); }, "[::1]"},
      // A NUL once ended the name handed to libidn and getaddrinfo: another host.
      {"IDNA host with a NUL", [] { return ascii_host("bücher\0x.de"s); }, "refused"},
      {"ASCII host with a NUL", [] { return ascii_host("example.com\0.evil"s); }, "refused"},
      {"host with a C0 control", [] { return ascii_host("exa\x1fmple.com"); }, "refused"},
      {"plain IDNA host", [] { return ascii_host("bücher.de"); }, "xn--bcher-kva.de"},
      // urljoin splits ";params" off the last segment and drops them when empty.
      {"empty params", [] { return join_url("http://h/", "a;"); }, "http://h/a"},
      {"params kept", [] { return join_url("http://h/", "a;p"); }, "http://h/a;p"},
      {"empty base params", [] { return join_url("http://h/d;", "?q"); }, "http://h/d?q"},
      {"base params kept", [] { return join_url("http://h/d;p", "?q"); }, "http://h/d;p?q"},
      {"other host", [] { return join_url("http://h/x", "//g/a;"); }, "http://g/a"},
      {"params after ..", [] { return join_url("http://h/d/f", "..;x"); }, "http://h/;x"},
      {"params alone", [] { return join_url("http://h/d/f", ";x"); }, "http://h/d/;x"},
      {"inner segment params", [] { return join_url("http://h/d/f", "g;/h;"); }, "http://h/d/g;/h"},
      // Zoned times outside 1677-2262 once wrapped around.
      {"after 2262", [] { return local_year("2262-04-11T23:47:17Z"); }, "2262"},
      {"before 1677", [] { return local_year("1600-07-01T00:00:00Z"); }, "1600"},
      {"local time after 9999", [] { return local_year("9999-12-31T23:59:59-14:00"); }, "refused"},
      {"local time before 1", [] { return local_year("0001-01-01T00:00:00+14:00"); }, "refused"},
      // U+001C-U+001F count as white space for str.isspace, not for int() and float().
      {"int after U+001C",
       [] {
         // The literal is split because a \x escape takes every hex digit that follows: "\x1c1"
         // would be one escape and not U+001C followed by 1.
         return int_text(
             "\x1c"
             "1");
       },
       "refused"},
      {"int before U+001F", [] { return int_text("1\x1f"); }, "refused"},
      {"float after U+001D",
       [] {
         return float_text(
             "\x1d"
             "1.5");
       },
       "refused"},
      {"float before U+001E", [] { return float_text("1.5\x1e"); }, "refused"},
      {"int in ASCII blanks", [] { return int_text(" \t1\n"); }, "1"},
      {"int after U+00A0",
       [] {
         // These bytes are U+00A0 in UTF-8. Unlike U+001C to U+001F, this blank is skipped before
         // the number.
         return int_text(
             "\xC2\xA0"
             "1");
       },
       "1"},
      {"float after U+2028",
       [] {
         return float_text(
             "\xE2\x80\xA8"
             "1.5");
       },
       "1.500000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.observe(), c.python) << c.what;
}

}  // namespace
}  // namespace kestrane
