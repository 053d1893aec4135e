/*
 * Checks URL splitting, percent and form decoding, query strings in both directions, and the
 * escaping of bidirectional controls. Splitting and the control escapes run from tables that print
 * the failing input, and the rest compare single calls. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/url_codec.h"

namespace kestrane {
namespace {

TEST(UrlCodec, SplitsLikeUrlsplit) {
  const struct {
    const char* url;
    const char* scheme;
    const char* netloc;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"https://Example.com:8080/a/b?x=1&y#frag", "https", "Example.com:8080", "/a/b", "x=1&y",
       "frag"},
      {"//duckduckgo.com/l/?uddg=x", "", "duckduckgo.com", "/l/", "uddg=x", ""},
      {"/l/?uddg=x", "", "", "/l/", "uddg=x", ""},
      {"HTTP://h", "http", "h", "", "", ""},
      {"  \x01https://h/\tp\n?q", "https", "h", "/p", "q", ""},
      {"mailto:a@b", "mailto", "", "a@b", "", ""},
      {"1http://h/", "", "", "1http://h/", "", ""},
      {"a?b#c?d", "", "", "a", "b", "c?d"},
  };
  for (const auto& c : cases) {
    const UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.netloc, c.netloc) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.query, c.query) << c.url;
    EXPECT_EQ(parts.fragment, c.fragment) << c.url;
    EXPECT_TRUE(parts.valid) << c.url;
  }
  // An unpaired bracket in the netloc clears `valid`; a matched pair passes.
  EXPECT_FALSE(split_url("http://[::1/x").valid);
  EXPECT_FALSE(split_url("//a]b/").valid);
  EXPECT_TRUE(split_url("http://[::1]/x").valid);
}

TEST(UrlCodec, PercentAndFormDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2Fc%2fd"), "a b/c/d");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\u00e9");
  // C3 needs a continuation byte but meets "x", so it becomes one U+FFFD and "x" survives.
  EXPECT_EQ(percent_decode("%C3x%FF"), "\ufffdx\ufffd");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // The plus must become a space before %2B is decoded, or the decoded plus would be lost too.
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");
}

TEST(UrlCodec, QueryPairsSkipBlankValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces, "b=" and a bare "c" are dropped; repeated names stay, in input order.
  EXPECT_EQ(parse_query_pairs("a=1&&b=&c&d=x+y%21&a=2"),
            (Pairs{{"a", "1"}, {"d", "x y!"}, {"a", "2"}}));
  EXPECT_EQ(parse_query_pairs(""), Pairs{});
  // Only the first "=" separates, so "k==x" has the value "=x". An empty name is kept when it has
  // a value.
  EXPECT_EQ(parse_query_pairs("=v&k==x"), (Pairs{{"", "v"}, {"k", "=x"}}));
}

TEST(UrlCodec, FormEncoding) {
  EXPECT_EQ(form_encode("a b&c=d/\u00e9~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
  EXPECT_EQ(encode_query({{"q", "rust lang"}, {"f", ",,,"}}), "q=rust+lang&f=%2C%2C%2C");
  EXPECT_EQ(encode_query({}), "");
}

// The bidirectional controls, implicit marks included, become their UTF-8 bytes as %XX; their
// neighbours, other characters, bytes of no UTF-8 and escapes already there stay as they are.
TEST(UrlCodec, BidiControlsInUrlsArePercentEncoded) {
  const struct {
    std::string url, encoded;
  } cases[] = {
      {"https://h.test/\u202e/fdp.exe", "https://h.test/%E2%80%AE/fdp.exe"},
      {"/a\u202a\u202b\u202c\u202d?q=\u2066\u2067\u2068\u2069#\u202e",
       "/a%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD?q=%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9#%E2%80%AE"},
      {"https://h.test/%E2%80%AE/\u00e9\u200f\u200e\u061c\u2069",
       "https://h.test/%E2%80%AE/\u00e9%E2%80%8F%E2%80%8E%D8%9C%E2%81%A9"},
      // A mark alone, U+061C being the one that is not E2 80 xx.
      {"/\u0645\u061c\u0627?a=\u061c", "/\u0645%D8%9C\u0627?a=%D8%9C"},
      {"/\u200e", "/%E2%80%8E"},
      {"/x#\u200f", "/x#%E2%80%8F"},
      {"/\u061b\u061d\u200b\u200c\u200d\u2029\u202f\u2065\u206a",
       "/\u061b\u061d\u200b\u200c\u200d\u2029\u202f\u2065\u206a"},
      {"/\xd8\x9c\xd8/\xd8\xe2\x80\x8e", "/%D8%9C\xd8/\xd8%E2%80%8E"},
      {"https://h.test/\xe2\x80/\xff\xe2\x80\xae", "https://h.test/\xe2\x80/\xff%E2%80%AE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_bidi_controls_in_url(c.url), c.encoded) << c.url;
}

}  // namespace
}  // namespace kestrane
