#pragma once

// Payload download addresses: RFC 3986 syntax, the raw authority rule and the public host
// rule. A payload URL must be a plain public HTTPS address that cannot be bent to reach this
// computer, the local network or a special-purpose range. Pure functions; none throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrane {

// The parts of a URL that manifest validation looks at.
struct ParsedPayloadURL {
  std::string scheme;  // as written; empty for a relative reference
  std::string host;    // without the brackets of an IPv6 literal; empty when none
  bool hasUser = false;
  bool hasPassword = false;
  bool hasFragment = false;
};

// No value unless the text is an RFC 3986 URI reference: printable ASCII without blanks,
// only the characters the syntax allows, every "%" followed by two hexadecimal digits, "["
// and "]" only around an IPv6 host, a port of digits only.
std::optional<ParsedPayloadURL> parsePayloadURL(std::string_view text);

// The raw authority after "://": non-empty printable ASCII without "%", "\", quotes or "@";
// a bracketed IPv6 literal or a name with at most one ":" and a port from 1 to 65535.
bool isAcceptableURLAuthority(std::string_view urlText);

// False for "localhost" names, IPv6 addresses outside global unicast (and its documentation,
// Teredo, 6to4 and 3fff::/20 blocks), IPv4 literals in private, loopback, link-local,
// documentation, multicast and other special ranges, and invalid IPv4 literals.
bool isPublicHost(std::string_view host);

// How the C library's inet_aton reads a host text: a name (not an address literal), an
// invalid literal, or the 32-bit address ("127.1", "0x7f.1" and "2130706433" are all
// 127.0.0.1).
struct NotAnAddressLiteral {
  bool operator==(const NotAnAddressLiteral&) const = default;
};
struct InvalidAddressLiteral {
  bool operator==(const InvalidAddressLiteral&) const = default;
};
using IPv4Reading = std::variant<NotAnAddressLiteral, InvalidAddressLiteral, std::uint32_t>;
IPv4Reading parseIPv4Address(std::string_view text);

}  // namespace kestrane
