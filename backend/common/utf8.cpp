/*
 * Decodes, encodes, repairs and slices UTF-8 by code points. The rules for valid sequences sit in
 * three small helpers, and decode_utf8_at uses them to return one code point and the bytes it
 * took. Counting, slicing and conversion advance by that size, so they agree on positions even in
 * invalid text, where each maximal bad part counts as one U+FFFD. Utf8StreamDecoder carries an
 * incomplete tail from one feed to the next, and flush must end the stream to report a tail that
 * was never completed.
 */
#include "backend/common/utf8.h"

#include <algorithm>
#include <vector>

namespace kestrane {
namespace {

// Expected total length for a lead byte, 0 when it can never start a sequence.
int sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; F5 and above
  // would exceed U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Allowed range for the second byte, which excludes overlongs, surrogates and > U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
  // Just outside these limits, E0 9F BF would be U+07FF, which fits in two bytes, ED A0 80 the
  // surrogate U+D800, and F4 90 80 80 the value 0x110000.
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid prefix of an incomplete-or-invalid sequence at pos; used to tell
// "truncated at end of input" apart from "invalid". Returns how many bytes match.
size_t valid_prefix(std::string_view s, size_t pos, int need) {
  // `pos` must be inside `s` and the lead byte already accepted, so the count starts at 1. E2 82
  // 41 with need 3 returns 2, because 41 is no continuation byte.
  auto lead = static_cast<unsigned char>(s[pos]);
  size_t i = 1;
  while (i < static_cast<size_t>(need) && pos + i < s.size()) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    bool ok = (i == 1) ? second_byte_ok(lead, b) : is_cont(b);
    if (!ok) break;
    ++i;
  }
  return i;
}

}  // namespace

// `pos` must be less than s.size(). The result is at least 1, so loops that add it to their
// position always advance.
size_t decode_utf8_at(std::string_view s, size_t pos, char32_t& cp, bool* is_valid) {
  bool ignored;
  bool& valid = is_valid ? *is_valid : ignored;
  valid = false;
  auto lead = static_cast<unsigned char>(s[pos]);
  int need = sequence_length(lead);
  if (need == 1) {
    cp = lead;
    valid = true;
    return 1;
  }
  if (need == 0) {
    cp = REPLACEMENT_CHAR;
    return 1;
  }
  size_t got = valid_prefix(s, pos, need);
  if (got < static_cast<size_t>(need)) {
    cp = REPLACEMENT_CHAR;
    return got;  // the maximal subpart counts as one replacement
  }
  // The mask drops the length bits of the lead byte, then each further byte adds six bits. E2 82
  // AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  char32_t v = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  for (int i = 1; i < need; ++i) v = (v << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  cp = v;
  valid = true;
  return static_cast<size_t>(need);
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values beyond Unicode have no UTF-8 form; replacing them keeps the appended
  // bytes valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT_CHAR;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C0 | 3 = C3 and 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int need = sequence_length(b);
    // valid_prefix also stops at the end of the input, so a truncated last character makes the
    // text invalid.
    if (need == 0 || valid_prefix(s, i, need) != static_cast<size_t>(need)) return false;
    i += static_cast<size_t>(need);
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes, so a single bad byte makes the text longer. The extra room is
  // only a hint; the string grows when needed.
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool valid;
    size_t n = decode_utf8_at(bytes, i, cp, &valid);
    if (!valid)
      append_utf8(out, REPLACEMENT_CHAR);
    else
      out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

size_t cp_length(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
    } else {
      char32_t cp;
      i += decode_utf8_at(s, i, cp);
    }
    ++n;
  }
  return n;
}

// An index past the end gives s.size(), so callers can use the result in substr without a check.
size_t cp_to_byte(std::string_view s, size_t cp_index) {
  size_t i = 0;
  while (cp_index > 0 && i < s.size()) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    --cp_index;
  }
  return i;
}

// An offset inside a character counts that character: offset 1 in the two-byte "é" gives 1.
size_t byte_to_cp(std::string_view s, size_t byte_offset) {
  byte_offset = std::min(byte_offset, s.size());
  size_t n = 0, i = 0;
  while (i < byte_offset) {
    char32_t cp;
    i += decode_utf8_at(s, i, cp);
    ++n;
  }
  return n;
}

std::string cp_prefix(std::string_view s, size_t n) {
  return sanitize_utf8(s.substr(0, cp_to_byte(s, n)));
}

std::string cp_suffix(std::string_view s, size_t n) {
  size_t len = cp_length(s);
  // Also keeps `len - n` below from wrapping around, as both are unsigned.
  if (n >= len) return sanitize_utf8(s);
  return sanitize_utf8(s.substr(cp_to_byte(s, len - n)));
}

std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
  auto len = static_cast<std::ptrdiff_t>(cp_length(s));
  auto norm = [len](std::ptrdiff_t v) {
    // Negative positions count from the end, as in Python. With a length of 5, -2 becomes 3, and
    // -9 becomes -4 and is clamped to 0.
    if (v < 0) v += len;
    return std::clamp<std::ptrdiff_t>(v, 0, len);
  };
  std::ptrdiff_t a = norm(start);
  std::ptrdiff_t b = stop ? norm(*stop) : len;
  if (b <= a) return {};
  size_t from = cp_to_byte(s, static_cast<size_t>(a));
  // Counts on from `from`, so the part before the slice is not decoded again.
  size_t to = from + cp_to_byte(s.substr(from), static_cast<size_t>(b - a));
  return sanitize_utf8(s.substr(from, to - from));
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
  std::string buf = std::move(pending_);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  pending_.clear();
  buf.append(chunk);
  // Keep back a trailing sequence that is a valid but incomplete prefix.
  size_t keep_from = buf.size();
  // An incomplete sequence has at most three bytes, one less than the longest character, so
  // looking further back is pointless.
  size_t start = buf.size() >= 3 ? buf.size() - 3 : 0;
  for (size_t i = buf.size(); i > start;) {
    --i;
    auto b = static_cast<unsigned char>(buf[i]);
    if (is_cont(b)) continue;
    int need = sequence_length(b);
    // After E2 82 the lead needs 3 bytes, 2 are there and both fit, so they are held back; AC in
    // the next chunk then completes the euro sign. A tail that is already invalid is not held back
    // and is replaced now.
    if (need > 1 && buf.size() - i < static_cast<size_t>(need) &&
        valid_prefix(buf, i, need) == buf.size() - i)
      keep_from = i;
    break;
  }
  pending_ = buf.substr(keep_from);
  buf.resize(keep_from);
  return sanitize_utf8(buf);
}

// The held-back bytes are one valid prefix, so they become a single U+FFFD. The decoder is empty
// afterwards and can take a new stream.
std::string Utf8StreamDecoder::flush() {
  if (pending_.empty()) return {};
  pending_.clear();
  return to_utf8(REPLACEMENT_CHAR);
}

}  // namespace kestrane
