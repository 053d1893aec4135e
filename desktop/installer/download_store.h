#pragma once

// The resumable download store, "Downloads/.payloads-v1": one partial file per payload archive,
// named by its digest and size, so a later run (even of a newer app) resumes exactly the
// downloads that still match. Prepared under the setup lock before any download: older
// versions' partial files are adopted, files no payload can use are removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "desktop/installer/installer_manifest.h"

namespace kestrane {

class DownloadStore {
 public:
  DownloadStore(const KSInstallerManifest& manifest, std::filesystem::path supportRoot);

  std::filesystem::path downloadsFolder() const { return supportRoot_ / "Downloads"; }
  std::filesystem::path storeFolder() const { return downloadsFolder() / ".payloads-v1"; }
  std::filesystem::path partialPath(const KSModelPayload& payload) const;

  // Throws KSInstallerError::fileSystem or a folder sync's std::system_error.
  void prepareResumableDownloads();
  // The saved bytes of this manifest's payloads, each clamped to its archive size.
  std::int64_t savedDownloadBytes() const;
  // Throws KSInstallerError::insufficientDisk when a measured free space is below what is
  // still needed.
  void checkFreeDiskSpace(
      const std::function<std::int64_t(const std::filesystem::path&)>& provider) const;
  // Removes this manifest's partial files; never throws.
  void removeSavedDownloads() const;

  static bool isCurrentPartialName(std::string_view name);
  static bool isOldPartialName(std::string_view name);

 private:
  std::vector<std::filesystem::path> listOlderDownloadFolders(dev_t device) const;
  void adoptInterruptedDownloads(const std::vector<std::filesystem::path>& older,
                                 dev_t device) const;
  void pruneResumableDownloads() const;
  void pruneOlderDownloadFolders(const std::vector<std::filesystem::path>& older) const;

  const KSInstallerManifest& manifest_;
  std::filesystem::path supportRoot_;
};

}  // namespace kestrane
