#pragma once

// Random (version 4) UUIDs from the kernel's random source, for unique temporary names.

#include <string>

namespace kestrane {

// Canonical upper-case text form, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Throws
// std::system_error when the kernel gives no random bytes.
std::string randomUUIDString();

}  // namespace kestrane
