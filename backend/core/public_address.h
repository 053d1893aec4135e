#pragma once

// Which IP addresses a page read may contact, and the strict address-literal parsing
// behind that test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool operator==(const IpAddress&) const = default;
};

// IPv4 only as exactly four decimal octets of one to three digits, no leading zeros,
// each at most 255.
std::optional<IpAddress> parse_ipv4_strict(std::string_view text);
// Any RFC 4291 text form (with an optional dotted IPv4 tail); no zone suffix.
std::optional<IpAddress> parse_ipv6(std::string_view text);
// Either of the two.
std::optional<IpAddress> parse_ip_literal(std::string_view text);
// The canonical text form ("127.0.0.1", "::ffff:7f00:1" as inet_ntop writes it).
std::string ip_to_text(const IpAddress& address);

// True only for a globally routable address: the zone suffix after "%" is ignored, an
// IPv4-mapped IPv6 address is judged as its IPv4 address, and loopback, private,
// link-local, multicast, unspecified, reserved and site-local ranges (and the shared
// address space 100.64.0.0/10) are refused. Text that is no address gives false.
// Never throws.
bool is_globally_routable_address(std::string_view address) noexcept;

}  // namespace kestrane
