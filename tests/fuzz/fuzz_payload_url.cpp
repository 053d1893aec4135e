// Feeds arbitrary texts to the payload URL rules: none throws, and what they accept keeps
// the promises the rest of the installer relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/installer/url_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = kestrane::parsePayloadURL(text)) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        std::abort();  // the syntax admits printable ASCII only
      }
    }
  }
  if (kestrane::isAcceptableURLAuthority(text)) {
    std::string_view authority = text.substr(text.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find_first_of("@%\\") != std::string_view::npos) {
      std::abort();  // no user information, escapes or backslashes ever pass
    }
  }
  if (kestrane::isPublicHost(text)) {
    if (text.find('%') != std::string_view::npos) std::abort();
    const kestrane::IPv4Reading reading = kestrane::parseIPv4Address(text);
    if (const auto* address = std::get_if<std::uint32_t>(&reading)) {
      if ((*address >> 24) == 127 || (*address >> 24) == 10) std::abort();
    }
  }
  return 0;
}
