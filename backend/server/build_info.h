#pragma once
// The fixed record of what was built, printed by "--build-info" for the desktop app.
#include <string>

#include "backend/common/json.h"

namespace kestrane {

// "<runtime package>-<version>-<toolchain series tag>-<architecture>-v1"
std::string runtime_abi();

// The eight fixed entries, in their declaration order.
const Json& build_info();

// build_info() plus "running_architecture" (what uname reports), keys sorted, no blanks.
std::string build_info_line();

}  // namespace kestrane
