/*
 * Fills 16 bytes from the kernel, stamps the version and variant bits over them and writes them as
 * hexadecimal text.
 */
#include "desktop/platform/random_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kestrane {

std::string randomUUIDString() {
  std::uint8_t bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from
    // where it stopped.
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    have += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace kestrane
