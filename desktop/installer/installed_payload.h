#pragma once

// Whether an installed payload folder holds exactly the manifest's files, byte for byte, and
// looks like a loadable Gemma 4 GGUF model of its role; the two digests a receipt records
// about a model set; and the receipt's payload entries.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/installer/installer_manifest.h"

namespace kestrane {

struct KSInstallReceiptPayload {
  std::string role;
  std::string id;
  std::string revision;
  std::string archiveSHA256;
  std::string installedFilesSHA256;
  std::string relativePath;
  bool operator==(const KSInstallReceiptPayload&) const = default;
};

// No value when the folder is valid, else a short reason (the first failing check). Never
// throws; changes nothing on disk. Weights are the folder's one GGUF model file (the rule
// of backend/core/model_files.h); a split model needs every part of its split.count.
std::optional<std::string> validateInstalledPayload(const std::filesystem::path& payloadDirectory,
                                                    const KSModelPayload& payload);

// "none", or up to 8 sorted names, each clipped to 120 characters (then "…") and quoted
// with escapes, joined by ", ", plus ", and N more" when names were left out.
std::string summarizeNames(const std::set<std::string>& names);

// Appends "<byte count>:<text>\0".
void appendDigestField(std::string& buffer, std::string_view text);

// The digest of a payload's installed-file list (paths, sizes, digests; order-free).
std::string installedFilesDigest(const KSModelPayload& payload);
// The digest of a manifest's model set and every payload's identity and file list.
std::string modelContentDigest(const KSInstallerManifest& manifest);

// One entry per payload, sorted by role (the drafter first), located in `setFolder`.
std::vector<KSInstallReceiptPayload> receiptPayloads(const KSInstallerManifest& manifest,
                                                     const std::filesystem::path& setFolder);

// Domain tags of the two digests. They must never change: receipts written earlier are
// checked against digests computed later.
inline constexpr std::string_view INSTALLED_FILES_DIGEST_TAG{"kestrane-installed-files-v1\0", 28};
inline constexpr std::string_view MODEL_CONTENT_DIGEST_TAG{"kestrane-model-content-v1\0", 26};

// The GGUF general.file_type values of 4-bit quantizations: Q4_0, Q4_1, Q4_K_S, Q4_K_M,
// IQ4_NL and IQ4_XS.
inline constexpr unsigned FOUR_BIT_FILE_TYPES[] = {2, 3, 14, 15, 25, 30};

}  // namespace kestrane
