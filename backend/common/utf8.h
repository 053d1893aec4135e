#pragma once

// UTF-8 helpers. Byte offsets are the primary positions; the cp_* helpers count code
// points. Invalid input never throws: each maximal invalid subsequence counts as one
// U+FFFD, the same way Python's bytes.decode("utf-8", "replace") reads it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Decodes one code point at `pos` (pos < s.size()). Returns the number of bytes
// consumed (>= 1) and stores the code point, or U+FFFD for an invalid sequence
// (then *valid, when given, is false).
size_t decode_utf8_at(std::string_view s, size_t pos, char32_t& cp, bool* valid = nullptr);

// Invalid bytes become U+FFFD. Use at every ingress (model text, HTTP bodies, pages).
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view s);

std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t cp);
// Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

size_t cp_length(std::string_view s);
// The first / last n code points.
std::string cp_prefix(std::string_view s, size_t n);
std::string cp_suffix(std::string_view s, size_t n);
// s[start:stop] with Python slice semantics (negative indices count from the end).
std::string cp_slice(std::string_view s, std::ptrdiff_t start,
                     std::optional<std::ptrdiff_t> stop = std::nullopt);
// Byte offset of code point `cp_index` (s.size() when past the end).
size_t cp_to_byte(std::string_view s, size_t cp_index);
// Number of code points that start before `byte_offset`.
size_t byte_to_cp(std::string_view s, size_t byte_offset);

// Incremental decoder for streamed bytes: returns only whole code points and keeps an
// incomplete trailing sequence until the next chunk completes it.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view chunk);
  // Emits U+FFFD for a dangling incomplete sequence, then resets.
  std::string flush();
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

}  // namespace kestrane
