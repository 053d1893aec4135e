#pragma once

// The installer manifest: what the app downloads and installs (the model set, its payloads
// with their addresses, digests, sizes and file inventories). Strict decoding from the
// shipped JSON, and the start-up step that reads, decodes, validates and fingerprints it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/installer/strict_json.h"

namespace kestrane {

struct KSInstalledFile {
  std::string path;
  std::int64_t sizeBytes = 0;
  std::string sha256;
  bool operator==(const KSInstalledFile&) const = default;
};

struct KSModelPayload {
  std::string role;
  std::string id;
  std::string source;
  std::string revision;
  std::string directoryName;
  std::string url;
  std::string archiveSHA256;
  std::int64_t archiveSizeBytes = 0;
  std::int64_t installedSizeBytes = 0;
  std::vector<std::string> requiredFiles;
  std::vector<KSInstalledFile> installedFiles;
  std::optional<std::string> draftKind;
  std::optional<std::int64_t> draftBlockSize;
  // "zip" (also when absent) or "gguf": the download is the one installed .gguf file.
  std::optional<std::string> archiveFormat;
  bool operator==(const KSModelPayload&) const = default;
};

struct KSInstallerManifest {
  std::int64_t schemaVersion = 0;
  std::string manifestID;
  std::string authentication;
  std::string channel;
  std::string appVersion;
  std::string runtimeABI;
  std::string minimumMacOS;  // on Linux: the least GNU C library version, dotted
  std::string architecture;
  std::int64_t minimumMemoryBytes = 0;
  std::int64_t minimumFreeSpaceBytes = 0;
  std::string modelSetID;
  std::vector<KSModelPayload> payloads;
  bool operator==(const KSInstallerManifest&) const = default;
};

// A decoded and validated manifest with the SHA-256 of the bytes it was read from.
struct KSLoadedManifest {
  KSInstallerManifest manifest;
  std::string sha256;
};

// A decoding failure names the coding path of the member and what was wrong with it.
using ManifestDecodingError = JsonDecodingError;

inline constexpr std::int64_t MAX_MANIFEST_BYTES = 262144;

// Decodes the JSON bytes. Required keys, JSON types and 64-bit integer range are enforced
// (integers must be integral JSON numbers: no booleans, fractions or texts); unknown keys of
// the manifest and its payloads are ignored; an installed-file object must carry exactly
// its three keys. Throws ManifestDecodingError.
KSInstallerManifest decodeInstallerManifest(std::string_view bytes);

// Decodes `bytes`, validates the manifest against the app version and runtime ABI and
// fingerprints the bytes. Throws KSInstallerError (invalidManifest).
KSLoadedManifest loadInstallerManifestBytes(std::string_view bytes, const std::string& appVersion,
                                            const std::string& expectedRuntimeABI);

// Reads the manifest file (at most MAX_MANIFEST_BYTES + 1 bytes, so a huge file is never read
// whole), then as loadInstallerManifestBytes. Throws KSInstallerError (invalidManifest).
KSLoadedManifest loadInstallerManifest(const std::filesystem::path& file,
                                       const std::string& appVersion,
                                       const std::string& expectedRuntimeABI);

}  // namespace kestrane
