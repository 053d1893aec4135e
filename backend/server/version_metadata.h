#pragma once
// Which revision of the code is running: asked of git only in a source checkout.
#include <filesystem>

#include "backend/common/json.h"

namespace kestrane {

// {"commit": "", "branch": "", "dirty": null, "status_short": []}, a fresh copy.
Json unavailable_version_metadata();

// The version record for the runtime root. Without a ".git" entry no program is started.
// A git that is missing, refused or slower than 2 s gives the unavailable record. Never
// throws.
Json repo_version_metadata(const std::filesystem::path& root);

}  // namespace kestrane
