#pragma once

// Unpacking a verified payload. A zip archive is listed with unzip first and refused unless
// its entries are exactly the manifest's flat file set in one "payload/" folder; only then
// is it extracted, and what unzip wrote is checked for links and special files. A gguf
// payload is its one installed file: the verified download is hard-linked into place, so a
// later failure keeps the saved download.

#include <filesystem>

#include "desktop/installer/helper_supervisor.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/installer_state.h"

namespace kestrane {

inline constexpr size_t MAX_ARCHIVE_LISTING_BYTES = 1 << 20;
inline constexpr size_t MAX_ARCHIVE_ENTRIES = 512;
inline constexpr SystemProgram UNZIP_PROGRAM{"/usr/bin/unzip", "unzip"};

// Lists the archive (unzip -Z1) and applies the entry rules. Throws
// KSInstallerError::invalidArchive with the first failing rule, cancelled, or the pipe's
// std::system_error.
void inspectArchive(InstallerState& state, const std::filesystem::path& archive,
                    const KSModelPayload& payload, int setupLock);

// inspectArchive, then unzip into `destination` (an existing empty folder), which must then
// hold exactly one real "payload" folder with only folders and regular files below it.
void extractArchive(InstallerState& state, const std::filesystem::path& archive,
                    const KSModelPayload& payload, const std::filesystem::path& destination,
                    int setupLock);

// A gguf payload: links the verified download to <staging>/<directory_name>/<file name>.
// Throws KSInstallerError::invalidArchive with the link failure's description.
void placeVerifiedDownload(const std::filesystem::path& download, const KSModelPayload& payload,
                           const std::filesystem::path& stagingFolder);

bool isGgufPayload(const KSModelPayload& payload);

}  // namespace kestrane
