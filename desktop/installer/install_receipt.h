#pragma once

// The install receipt ("Manifests/installed-models.json") that ties an activated model set
// to a manifest, the name of a set's folder, and the question the app asks at every start:
// which installed model folders may the backend be started with?

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/installer/installed_payload.h"
#include "desktop/installer/installer_manifest.h"

namespace kestrane {

struct KSInstallReceipt {
  std::int64_t schemaVersion = 2;
  std::string manifestID;
  std::string manifestSHA256;
  std::string appVersion;
  std::string runtimeABI;
  std::string modelSetID;
  std::string modelContentSHA256;
  std::string setRelativePath;
  std::string activatedAt;
  std::string mode;
  std::vector<KSInstallReceiptPayload> payloads;
  bool operator==(const KSInstallReceipt&) const = default;
};

struct KSInstalledModels {
  std::filesystem::path target;
  std::optional<std::filesystem::path> drafter;
  std::optional<std::string> draftKind;
  std::optional<std::int64_t> draftBlockSize;
  bool operator==(const KSInstalledModels&) const = default;
};

inline constexpr std::int64_t MAX_RECEIPT_BYTES = 262144;

// <support>/Models/Sets/<model_set_id>-<16 hex characters of the payloads' set key>.
std::filesystem::path modelSetFolder(const KSLoadedManifest& loaded,
                                     const std::filesystem::path& supportRoot);

// The receipt for a manifest whose set lies in `setFolder`, stamped with the current clock.
KSInstallReceipt buildReceipt(const KSLoadedManifest& loaded,
                              const std::filesystem::path& setFolder);
// Pretty-printed, keys sorted, every "/" written as "\/", one final line feed.
std::string encodeReceipt(const KSInstallReceipt& receipt);
// Throws JsonDecodingError.
KSInstallReceipt decodeReceipt(std::string_view bytes);

// Atomic replacement of `receiptFile` by `bytes` (a fresh private temporary file, synced,
// renamed, folder synced). Throws KSInstallerError::fileSystem "Could not create a temporary
// receipt." or the underlying std::system_error / std::filesystem::filesystem_error; the old
// file or the complete new one remains, and no temporary file.
void writeReceiptData(std::string_view bytes, const std::filesystem::path& receiptFile);
void writeReceipt(const KSLoadedManifest& loaded, const std::filesystem::path& setFolder,
                  const std::filesystem::path& manifestsFolder);
void recordReceipt(const KSLoadedManifest& loaded, const std::filesystem::path& setFolder,
                   const std::filesystem::path& supportRoot);

// Never throws.
bool receiptMatches(const KSLoadedManifest& loaded, const std::filesystem::path& setFolder,
                    const std::filesystem::path& supportRoot);
// The installed set when every payload folder passes validateInstalledPayload and the
// receipt matches (rewritten once when it does not); no drafter when the manifest has none.
// Never throws.
std::optional<KSInstalledModels> installedModelSet(const KSLoadedManifest& loaded,
                                                   const std::filesystem::path& supportRoot,
                                                   bool cleanUp);
// Removes an interrupted install's staging folder and this manifest's partial downloads,
// only when the setup lock can be taken without waiting. Never throws.
void cleanUpInstallLeftovers(const KSLoadedManifest& loaded,
                             const std::filesystem::path& supportRoot);

}  // namespace kestrane
