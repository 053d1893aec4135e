#pragma once
// Which revision of the code is running: asked of git only in a source checkout.
#include <chrono>
#include <filesystem>

#include "backend/common/json.h"

namespace kestrane {

// {"commit": "", "branch": "", "dirty": null, "status_short": []}, a fresh copy.
Json unavailable_version_metadata();

inline constexpr std::chrono::milliseconds GIT_METADATA_TIMEOUT{2000};

// The version record for the runtime root. Without a ".git" entry no program is started.
// A git that is missing, refused or slower than `git_timeout` (per call) gives the
// unavailable record. Never throws.
Json repo_version_metadata(const std::filesystem::path& root,
                           std::chrono::milliseconds git_timeout = GIT_METADATA_TIMEOUT);

}  // namespace kestrane
