#pragma once

// One payload archive downloaded with curl under the helper supervisor: resumed from the
// saved partial file, retried up to four times, stopped the moment it grows past the size
// the signed manifest declares, with progress (speed, time left) four times a second.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/installer/helper_supervisor.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/installer_state.h"

namespace kestrane {

using InstallerProgressCallback = std::function<void(const KSInstallerProgress&)>;

inline constexpr int DOWNLOAD_ATTEMPT_LIMIT = 4;
inline constexpr SystemProgram CURL_PROGRAM{"/usr/bin/curl", "curl"};

struct PayloadDownload {
  const KSModelPayload& payload;
  std::filesystem::path partial;  // the payload's file in "Downloads/.payloads-v1"
  int setupLock = -1;
  std::int64_t priorBytes = 0;  // archive bytes of the payloads before this one
  std::int64_t totalBytes = 0;  // archive bytes of all payloads
  int payloadIndex = 1;         // 1-based
  int payloadCount = 1;
};

// On return the partial file holds exactly archive_size_bytes bytes. Throws
// KSInstallerError (invalidManifest, fileSystem, cancelled, downloadFailed) or
// std::system_error when a pipe cannot be made.
void downloadPayload(InstallerState& state, const std::filesystem::path& supportRoot,
                     const PayloadDownload& download, const InstallerProgressCallback& progress);

// curl's arguments for a download, without the URL and the extra arguments.
std::vector<std::string> curlArguments(const KSModelPayload& payload,
                                       const std::filesystem::path& partial);

// "1 sec" .. "59 sec", "1 min" .. "59 min", then hours, each rounded up.
std::string formatRemainingTime(double seconds);

// 0.05 + 0.7 × completed/total (capped at 1), within 0..1: the download share of the bar.
double downloadFraction(std::int64_t completed, std::int64_t total);

}  // namespace kestrane
