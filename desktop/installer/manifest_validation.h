#pragma once

// Whether a decoded installer manifest may drive setup on this build: format, trust, app
// version and runtime ABI, platform and channel, identifiers and sizes, then every payload
// (metadata, download address, drafter settings, installed-file inventory) and the free
// space it needs. Reads only its arguments.

#include <string>
#include <string_view>

#include "desktop/installer/installer_manifest.h"

namespace kestrane {

// 1 to 128 characters of [A-Za-z0-9._-], the first a letter or digit.
bool isSafeIdentifier(std::string_view text);
// Two or three dot-separated non-empty runs of number characters (any script's digits).
bool isDottedVersion(std::string_view text);
// The processor architecture this build runs on, as the backend's build record names it
// ("x86_64").
const char* buildArchitecture();

// Fixed texts of the reserved documentation host and the two placeholder markers that a
// payload URL must not contain.
inline constexpr const char* PLACEHOLDER_HOST = "example.com";

// Returns on success; throws KSInstallerError::invalidManifest with the first failing rule's
// message.
void validateManifest(const KSInstallerManifest& manifest, const std::string& appVersion,
                      const std::string& expectedRuntimeABI);

}  // namespace kestrane
