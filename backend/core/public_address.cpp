/*
 * Parses address literals into 16-byte arrays and decides by prefix matching whether an address
 * may be contacted. is_globally_routable_address cuts the zone, parses the rest and picks the IPv4
 * or IPv6 test. Both tests are deny lists: an address that matches no range is accepted, so a
 * missing range opens access. IPv4 uses the first four bytes with zeros behind them, which lets
 * both families share one matcher; only the `v6` flag tells them apart.
 */
#include "backend/core/public_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace kestrane {

namespace {

// `length` counts from the top bit of the first byte; prefix bits beyond it are masked away on
// comparison.
struct Range {
  std::array<uint8_t, 16> prefix;
  int length;  // bits
};

// Compares byte by byte until the length is used up. `length` must not exceed 128, and 0 would
// match every address.
bool in_range(const std::array<uint8_t, 16>& bytes, const Range& range) {
  int bits = range.length;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (range.prefix[i] & mask)) return false;
  }
  return true;
}

Range v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int length) {
  return Range{{a, b, c, d}, length};
}

// IPv6 ranges are written as their leading 16-bit groups.
Range v6(std::initializer_list<uint16_t> groups, int length) {
  // Groups left out stay zero. More than eight groups would write past the prefix.
  Range range{{}, length};
  int i = 0;
  for (uint16_t group : groups) {
    // High byte first, the network order in which inet_pton fills an address.
    range.prefix[i++] = static_cast<uint8_t>(group >> 8);
    range.prefix[i++] = static_cast<uint8_t>(group & 0xFF);
  }
  return range;
}

bool any_of(const std::array<uint8_t, 16>& bytes, std::initializer_list<Range> ranges) {
  for (const Range& range : ranges) {
    if (in_range(bytes, range)) return true;
  }
  return false;
}

bool ipv4_refused(const std::array<uint8_t, 16>& a) {
  // loopback
  if (any_of(a, {v4(127, 0, 0, 0, 8)})) return true;
  // private, with its two exceptions
  bool exception = any_of(a, {v4(192, 0, 0, 9, 32), v4(192, 0, 0, 10, 32)});
  if (!exception &&
      any_of(a, {v4(0, 0, 0, 0, 8), v4(10, 0, 0, 0, 8), v4(127, 0, 0, 0, 8), v4(169, 254, 0, 0, 16),
                 v4(172, 16, 0, 0, 12), v4(192, 0, 0, 0, 24), v4(192, 0, 0, 170, 31),
                 v4(192, 0, 2, 0, 24), v4(192, 168, 0, 0, 16), v4(198, 18, 0, 0, 15),
                 v4(198, 51, 100, 0, 24), v4(203, 0, 113, 0, 24), v4(240, 0, 0, 0, 4),
                 v4(255, 255, 255, 255, 32)})) {
    return true;
  }
  // link-local, multicast, unspecified, reserved
  if (any_of(a, {v4(169, 254, 0, 0, 16), v4(224, 0, 0, 0, 4), v4(0, 0, 0, 0, 32),
                 v4(240, 0, 0, 0, 4)})) {
    return true;
  }
  // not global: the shared address space
  return in_range(a, v4(100, 64, 0, 0, 10));
}

// Taken together, the ranges leave only 2000::/3 open, minus the blocks listed as private. The
// exceptions all lie inside 2001::/23: 2001:3::1 is accepted, 2001:5::1 is refused.
bool ipv6_refused(const std::array<uint8_t, 16>& a) {
  // loopback
  if (any_of(a, {v6({0, 0, 0, 0, 0, 0, 0, 1}, 128)})) return true;
  // private, with its six exceptions
  bool exception =
      any_of(a, {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}, 128), v6({0x2001, 1, 0, 0, 0, 0, 0, 2}, 128),
                 v6({0x2001, 3}, 32), v6({0x2001, 4, 0x112}, 48), v6({0x2001, 0x20}, 28),
                 v6({0x2001, 0x30}, 28)});
  if (!exception &&
      any_of(a, {v6({0, 0, 0, 0, 0, 0, 0, 1}, 128), v6({0, 0, 0, 0, 0, 0, 0, 0}, 128),
                 v6({0, 0, 0, 0, 0, 0xffff}, 96), v6({0x64, 0xff9b, 1}, 48), v6({0x100}, 64),
                 v6({0x2001}, 23), v6({0x2001, 0xdb8}, 32), v6({0x2002}, 16), v6({0x3fff}, 20),
                 v6({0xfc00}, 7), v6({0xfe80}, 10)})) {
    return true;
  }
  // link-local, multicast, unspecified
  if (any_of(a, {v6({0xfe80}, 10), v6({0xff00}, 8), v6({0, 0, 0, 0, 0, 0, 0, 0}, 128)})) {
    return true;
  }
  // reserved
  if (any_of(a, {v6({0}, 8), v6({0x100}, 8), v6({0x200}, 7), v6({0x400}, 6), v6({0x800}, 5),
                 v6({0x1000}, 4), v6({0x4000}, 3), v6({0x6000}, 3), v6({0x8000}, 3),
                 v6({0xa000}, 3), v6({0xc000}, 3), v6({0xe000}, 4), v6({0xf000}, 5),
                 v6({0xf800}, 6), v6({0xfe00}, 9)})) {
    return true;
  }
  // site-local
  return in_range(a, v6({0xfec0}, 10));
}

}  // namespace

// Shorthand that some resolvers accept, such as "127.1" or "0177.0.0.1", gives nullopt, so it
// cannot be read here as one address and elsewhere as another.
std::optional<IpAddress> parse_ipv4_strict(std::string_view text) {
  IpAddress address;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // Stopping at three digits keeps the value at 999 or less. In "1234.0.0.1" the 4 is left over
    // where a dot must stand, and the text is refused.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return std::nullopt;
    address.bytes[octet] = static_cast<uint8_t>(value);
  }
  // Text after the fourth octet, even a blank, makes the whole literal invalid.
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  // 45 characters is the longest IPv6 text, INET6_ADDRSTRLEN without its final NUL.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton reads a C string: an embedded NUL would end the text early.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton reads every RFC 4291 form; its dotted tail already refuses leading zeros.
  std::string copy(text);
  IpAddress address;
  address.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  // A dotted tail must also pass the strict IPv4 rules.
  size_t colon = copy.rfind(':');
  if (copy.find('.', colon) != std::string::npos &&
      !parse_ipv4_strict(std::string_view(copy).substr(colon + 1))) {
    return std::nullopt;
  }
  return address;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (auto v4_address = parse_ipv4_strict(text)) return v4_address;
  return parse_ipv6(text);
}

std::string ip_to_text(const IpAddress& address) {
  // Large enough for both families, and zeroed so that a failed inet_ntop gives an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_globally_routable_address(std::string_view address) noexcept {
  // "fe80::1%eth0" is judged as "fe80::1". The cut comes before the length test, so a long zone
  // does not matter.
  size_t percent = address.find('%');
  if (percent != std::string_view::npos) address = address.substr(0, percent);
  if (address.size() > 64) return false;
  std::optional<IpAddress> parsed;
  // Parsing copies the text and may fail to allocate. In a noexcept function that would end the
  // process, so it counts as a refusal instead.
  try {
    parsed = parse_ip_literal(address);
  } catch (...) {
    return false;
  }
  if (!parsed) return false;
  if (parsed->v6) {
    static const Range MAPPED = v6({0, 0, 0, 0, 0, 0xffff}, 96);
    if (!in_range(parsed->bytes, MAPPED)) return !ipv6_refused(parsed->bytes);
    std::array<uint8_t, 16> embedded{};
    std::memcpy(embedded.data(), parsed->bytes.data() + 12, 4);
    return !ipv4_refused(embedded);
  }
  return !ipv4_refused(parsed->bytes);
}

}  // namespace kestrane
