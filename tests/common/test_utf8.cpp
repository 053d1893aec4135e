/*
 * Checks how UTF-8 text is repaired, converted to and from UTF-32, measured and cut by code point,
 * and decoded from a stream. Bad bytes turn into U+FFFD rather than an error throughout. Only the
 * stream decoder carries state between calls, so the order of its feeds and flushes matters.
 */
#include "backend/common/utf8.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, SanitizeReplacesMaximalInvalidSubparts) {
  // Expected values are what bytes.decode("utf-8", "replace") gives.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + FFFD + "b"},
      {"\xC0\xAF", FFFD + FFFD},             // overlong
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},  // surrogate
      {"\xE2\x82", FFFD},                    // truncated 3-byte
      {"\xF0\x9F\x98", FFFD},                // truncated 4-byte
      {"\xF0\x9F\x98"
       "x",
       FFFD + "x"},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\x80\x80", FFFD + FFFD},
      {FFFD, FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
    // Text is valid exactly when sanitizing leaves it unchanged, which includes text that already
    // holds a real U+FFFD.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, ConversionsRoundTrip) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::u32string u = to_u32(s);
  EXPECT_EQ(u, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(to_utf8(u), s);
  EXPECT_EQ(to_utf8(char32_t{0xD800}), FFFD);
  EXPECT_EQ(to_u32("\xFF"), std::u32string(1, REPLACEMENT_CHAR));
}

TEST(Utf8, CodePointCounts) {
  std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80";  // "héllo😀"
  EXPECT_EQ(cp_length(s), 6u);
  // Each of these invalid bytes counts as one code point.
  EXPECT_EQ(cp_length("\xFF\xFE"), 2u);
  EXPECT_EQ(cp_prefix(s, 2), "h\xC3\xA9");
  EXPECT_EQ(cp_prefix(s, 100), s);
  EXPECT_EQ(cp_suffix(s, 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_suffix(s, 0), "");
  // "h" takes one byte and "é" two, so code point 2 starts at byte 3. An index past the end gives
  // the byte size.
  EXPECT_EQ(cp_to_byte(s, 2), 3u);
  EXPECT_EQ(cp_to_byte(s, 99), s.size());
  EXPECT_EQ(byte_to_cp(s, 3), 2u);
  EXPECT_EQ(byte_to_cp(s, s.size()), 6u);
}

TEST(Utf8, SliceLikePython) {
  std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80";
  struct Case {
    std::ptrdiff_t start;
    std::optional<std::ptrdiff_t> stop;
    std::string out;
  } cases[] = {
      {0, std::nullopt, s},   {1, 3, "\xC3\xA9l"},    {-1, std::nullopt, "\xF0\x9F\x98\x80"},
      {-3, -1, "lo"},         {-100, 2, "h\xC3\xA9"}, {4, 2, ""},
      {10, std::nullopt, ""}, {0, -10, ""},
  };
  // Negative indices count from the end: of six code points, -3 to -1 means 3 to 5, "lo". Bounds
  // out of range are clamped, and a stop before the start gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(cp_slice(s, c.start, c.stop), c.out) << c.start;
}

TEST(Utf8, StreamDecoderHoldsIncompleteTail) {
  Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("a\xF0\x9F"), "a");
  EXPECT_TRUE(d.has_pending());
  EXPECT_EQ(d.feed("\x98"), "");
  EXPECT_EQ(d.feed("\x80"
                   "b"),
            "\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(d.feed("\xE2\x82"), "");
  // The end of input turns the whole held tail into one replacement and empties the decoder, so a
  // second flush yields nothing.
  EXPECT_EQ(d.flush(), FFFD);
  EXPECT_EQ(d.flush(), "");
  // An invalid byte is replaced at once, not held.
  EXPECT_EQ(d.feed("x\xFF"), "x" + FFFD);
  EXPECT_EQ(d.feed("\xE2"
                   "z"),
            FFFD + "z");
}

}  // namespace
}  // namespace kestrane
