/*
 * Judges a URL purely as text: nothing here resolves a name, opens a connection or keeps state, so
 * the checks can run in any order. They do not imply one another; the parser lets an empty host or
 * empty port through, while the authority check refuses both. The host check expects an IPv6
 * address without brackets, which is how the parser hands it out, and relies on the IPv4 reader to
 * recognise numeric hosts in their short, octal and hexadecimal spellings.
 */
#include "desktop/installer/url_rules.h"

#include <arpa/inet.h>

#include <array>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"

namespace kestrane {
namespace {

bool isUnreserved(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// pchar without "%" (escapes are checked over the whole text first).
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// The copy supplies the terminating NUL that inet_pton needs and a string_view does not promise.
bool isIPv6Text(std::string_view text) {
  const std::string copy(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

bool allOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool isPathOrQueryChar(char c) { return isPathChar(c) || c == '/' || c == '?'; }
bool isUserInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Port rule of the authority: 1 to 65535, ASCII digits only.
bool isAcceptablePort(std::string_view text) {
  if (text.empty() || !allOf(text, isDigit)) return false;
  std::int64_t value = 0;
  // Leading zeros are accepted, so "00443" reads as 443. The limit inside the loop keeps the
  // 64-bit value from overflowing however many digits follow.
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > 0x7FFFFFFF) return false;  // a 32-bit overflow fails
  }
  return value >= 1 && value <= 65535;
}

// strtoull in `base` over the whole text: an optional "+", or a "-" before a zero value.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // The digit reader also knows letters, so the comparison with the base is what refuses "8" in
    // octal and "a" in decimal.
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    // Tested before multiplying, because unsigned arithmetic wraps silently. In base 10,
    // 1844674407370955161 can still take the digit 5, which gives UINT64_MAX, but not the digit 6.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The bits of base below the prefix must be zero, since it is compared with an address whose low
// bits are masked off.
struct Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Range REFUSED_IPV4[] = {
    {ip(0, 0, 0, 0), 8},      {ip(10, 0, 0, 0), 8},     {ip(100, 64, 0, 0), 10},
    {ip(127, 0, 0, 0), 8},    {ip(169, 254, 0, 0), 16}, {ip(172, 16, 0, 0), 12},
    {ip(192, 0, 0, 0), 24},   {ip(192, 0, 2, 0), 24},   {ip(192, 88, 99, 0), 24},
    {ip(192, 168, 0, 0), 16}, {ip(198, 18, 0, 0), 15},  {ip(198, 51, 100, 0), 24},
    {ip(203, 0, 113, 0), 24}, {ip(224, 0, 0, 0), 4},    {ip(240, 0, 0, 0), 4},
};

bool inRefusedIPv4Range(std::uint32_t address) {
  for (const Range& range : REFUSED_IPV4) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.base) return true;
  }
  return false;
}

}  // namespace

// Checks the characters of the whole text, then cuts off the fragment, the scheme and the
// authority in turn, leaving path and query in rest. The fragment goes first so that a ":" or "/"
// inside it is not taken for a delimiter.
std::optional<ParsedPayloadURL> parsePayloadURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x21 || c > 0x7E) return std::nullopt;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" fails. Because this loop covers
      // every escape, the later checks can let "%" pass without looking at what follows it.
      if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 ||
          hex_digit_value(text[i + 2]) < 0) {
        return std::nullopt;
      }
    }
  }
  ParsedPayloadURL url;
  std::string_view rest = text;
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.hasFragment = true;
    const std::string_view fragment = rest.substr(hash + 1);
    if (fragment.find_first_of("#[]") != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  const size_t colon = rest.find(':');
  const size_t firstDelimiter = rest.find_first_of("/?");
  // A ":" ends a scheme only when it comes before the first "/" or "?"; in "a/b:c" it belongs to
  // the path.
  if (colon != std::string_view::npos &&
      (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !is_ascii_alpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!(is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    url.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    const size_t end = rest.find_first_of("/?", 2);
    std::string_view authority =
        rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Splitting at the last "@" leaves any earlier one in the user info, where the character check
    // refuses it.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!allOf(userinfo, [](char c) { return isUserInfoChar(c) || c == '%'; })) {
        return std::nullopt;
      }
      url.hasUser = true;
      url.hasPassword = userinfo.find(':') != std::string_view::npos;
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view literal = authority.substr(1, close - 1);
      if (!isIPv6Text(literal)) return std::nullopt;
      url.host = std::string(literal);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else {
      // With several colons, as in "a:b:1", the host becomes "a:b" and fails the check below,
      // since ":" is not a name character.
      const size_t portColon = authority.rfind(':');
      std::string_view host = authority;
      if (portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
      }
      if (!allOf(host, [](char c) { return isRegNameChar(c) || c == '%'; })) return std::nullopt;
      url.host = std::string(host);
    }
    // An empty port, as in "host:", passes, and the number's range is not tested;
    // isAcceptableURLAuthority applies the stricter rule.
    if (!allOf(port, isDigit)) return std::nullopt;
  } else if (url.scheme.empty()) {
    // A relative reference: its first segment must not look like a scheme.
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!allOf(rest, [](char c) { return isPathOrQueryChar(c) || c == '%'; })) return std::nullopt;
  return url;
}

bool isAcceptableURLAuthority(std::string_view urlText) {
  const size_t marker = urlText.find("://");
  if (marker == std::string_view::npos) return false;
  std::string_view authority = urlText.substr(marker + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return false;
  // Every scalar must be printable ASCII, so any byte outside 33..126 fails.
  for (char ch : authority) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
  }
  if (authority.find_first_of("%\\\"'@") != std::string_view::npos) return false;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = authority.substr(1, close - 1);
    if (literal.empty() || literal.find_first_of("[]") != std::string_view::npos ||
        !isIPv6Text(literal)) {
      return false;
    }
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) return true;
    return after[0] == ':' && isAcceptablePort(after.substr(1));
  }
  if (authority.find_first_of("[]") != std::string_view::npos) return false;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return true;
  if (authority.find(':', colon + 1) != std::string_view::npos) return false;
  return colon > 0 && isAcceptablePort(authority.substr(colon + 1));
}

bool isPublicHost(std::string_view host) {
  if (host.empty() || host.find('%') != std::string_view::npos || !str_isascii(host)) {
    return false;
  }
  // Without its trailing dot, "localhost." meets the same tests as "localhost".
  std::string name = rstrip_chars(to_lower(host), ".");
  if (name.empty() || name == "localhost" || name.ends_with(".localhost")) return false;
  if (name.find(':') != std::string::npos) {
    std::array<unsigned char, 16> b{};
    if (::inet_pton(AF_INET6, name.c_str(), b.data()) != 1) return false;
    if ((b[0] & 0xE0) != 0x20) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
    if (b[0] == 0x20 && b[1] == 0x02) return false;
    if (b[0] == 0x3F && b[1] == 0xFF && b[2] <= 0x0F) return false;
    return true;
  }
  const IPv4Reading reading = parseIPv4Address(name);
  // A name passes on its text alone; no lookup is made.
  if (std::holds_alternative<NotAnAddressLiteral>(reading)) return true;
  if (std::holds_alternative<InvalidAddressLiteral>(reading)) return false;
  return !inRefusedIPv4Range(std::get<std::uint32_t>(reading));
}

IPv4Reading parseIPv4Address(std::string_view text) {
  const std::vector<std::string> parts = split(text, ".");
  for (const std::string& part : parts) {
    // One part that does not start with a digit makes the whole text a name: "1.example" is a
    // name, while "1a.2" goes on and ends as an invalid literal.
    if (part.empty() || !isDigit(part[0])) return NotAnAddressLiteral{};
  }
  if (parts.size() > 4) return InvalidAddressLiteral{};
  std::vector<std::uint64_t> values;
  for (const std::string& part : parts) {
    std::optional<std::uint64_t> value;
    const std::string lower = to_lower(part);
    if (lower.starts_with("0x")) {
      value = parseUnsigned(std::string_view(part).substr(2), 16);
    } else if (part.size() >= 2 && part[0] == '0') {
      // "010" is octal and reads as 8, and "08" is invalid. A lone "0" takes the decimal branch.
      value = parseUnsigned(std::string_view(part).substr(1), 8);
    } else {
      value = parseUnsigned(part, 10);
    }
    if (!value) return InvalidAddressLiteral{};
    values.push_back(*value);
  }
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] > 255) return InvalidAddressLiteral{};
  }
  // The last part fills all the bytes the earlier ones leave. "127.1" has two parts, so lastBytes
  // is 3 and the last may reach 2^24 - 1; a single part gets 4 bytes, which is why the limit is
  // computed in 64 bits.
  const int lastBytes = 5 - static_cast<int>(values.size());
  if (values.back() >= (std::uint64_t{1} << (8 * lastBytes))) return InvalidAddressLiteral{};
  std::uint64_t address = values.back();
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    // For "127.1", 127 moves up by 24 bits and joins the 1, giving 0x7F000001. The limits checked
    // above keep the parts from overlapping.
    address |= values[i] << (8 * (3 - static_cast<int>(i)));
  }
  return static_cast<std::uint32_t>(address);
}

}  // namespace kestrane
