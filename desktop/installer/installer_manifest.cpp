/*
 * Turns manifest bytes into a KSLoadedManifest in fixed stages: bounded read, size check, strict
 * decoding, validation, then hashing. Decoding settles only presence, JSON type and integer range;
 * whether the values make sense is left to validateManifest. Read, size and decoding failures all
 * leave the loaders as KSInstallerError::invalidManifest, so their callers need not know about
 * ManifestDecodingError.
 */
#include "desktop/installer/installer_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "backend/common/json.h"
#include "backend/common/sha256.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/manifest_validation.h"
#include "desktop/installer/strict_json.h"

namespace kestrane {
namespace {

KSInstalledFile decodeInstalledFile(const Json& value, const std::string& path) {
  StrictObjectReader reader(value, path);
  // Checked before the members are read, so an extra key is refused here although the manifest and
  // payload decoders let one pass.
  reader.requireExactMembers({"path", "size_bytes", "sha256"}, "installed-file fields are invalid");
  KSInstalledFile file;
  file.path = reader.text("path");
  file.sizeBytes = reader.integer("size_bytes");
  file.sha256 = reader.text("sha256");
  return file;
}

// The path argument says where this payload sits in the document and serves the reader's error
// messages. Values are copied as they stand: a negative size or an unknown role still decodes.
KSModelPayload decodePayload(const Json& value, const std::string& path) {
  StrictObjectReader reader(value, path);
  KSModelPayload payload;
  payload.role = reader.text("role");
  payload.id = reader.text("id");
  payload.source = reader.text("source");
  payload.revision = reader.text("revision");
  payload.directoryName = reader.text("directory_name");
  payload.url = reader.text("url");
  payload.archiveSHA256 = reader.text("archive_sha256");
  payload.archiveSizeBytes = reader.integer("archive_size_bytes");
  payload.installedSizeBytes = reader.integer("installed_size_bytes");
  payload.requiredFiles = reader.textArray("required_files");
  const Json& installed = reader.array("installed_files");
  for (size_t i = 0; i < installed.size(); ++i) {
    // The element's path is built from the payload's own path plus the index, so an error deep in
    // the inventory points at the exact entry.
    payload.installedFiles.push_back(decodeInstalledFile(
        installed[i], StrictObjectReader::element(reader.member("installed_files"), i)));
  }
  // These three may be absent and then stay empty; validation later decides which role or format
  // may carry them.
  payload.draftKind = reader.optionalText("draft_kind");
  payload.draftBlockSize = reader.optionalInteger("draft_block_size");
  payload.archiveFormat = reader.optionalText("archive_format");
  return payload;
}

[[noreturn]] void invalidManifest(std::string message) {
  throw KSInstallerError::invalidManifest(std::move(message));
}

}  // namespace

KSInstallerManifest decodeInstallerManifest(std::string_view bytes) {
  const Json document = parseStrictJson(bytes);
  StrictObjectReader reader(document, "");
  KSInstallerManifest manifest;
  manifest.schemaVersion = reader.integer("schema_version");
  manifest.manifestID = reader.text("manifest_id");
  manifest.authentication = reader.text("authentication");
  manifest.channel = reader.text("channel");
  manifest.appVersion = reader.text("app_version");
  manifest.runtimeABI = reader.text("runtime_abi");
  manifest.minimumMacOS = reader.text("minimum_macos");
  manifest.architecture = reader.text("architecture");
  manifest.minimumMemoryBytes = reader.integer("minimum_memory_bytes");
  manifest.minimumFreeSpaceBytes = reader.integer("minimum_free_space_bytes");
  manifest.modelSetID = reader.text("model_set_id");
  const Json& payloads = reader.array("payloads");
  // An empty list decodes without error; validateManifest is what refuses it.
  for (size_t i = 0; i < payloads.size(); ++i) {
    manifest.payloads.push_back(
        decodePayload(payloads[i], StrictObjectReader::element("payloads", i)));
  }
  return manifest;
}

KSLoadedManifest loadInstallerManifestBytes(std::string_view bytes, const std::string& appVersion,
                                            const std::string& expectedRuntimeABI) {
  // Exactly 262144 bytes still pass; 262145 are refused before any parsing is done.
  if (static_cast<std::int64_t>(bytes.size()) > MAX_MANIFEST_BYTES) {
    invalidManifest("manifest is larger than 256 KiB");
  }
  KSLoadedManifest loaded;
  // Only decoding needs its error translated, so validation stays outside the try block.
  try {
    loaded.manifest = decodeInstallerManifest(bytes);
  } catch (const ManifestDecodingError& error) {
    invalidManifest(error.what());
  }
  validateManifest(loaded.manifest, appVersion, expectedRuntimeABI);
  // The hash covers the raw bytes, not the decoded fields, so even a change of whitespace gives
  // another fingerprint.
  loaded.sha256 = sha256_hex(bytes);
  return loaded;
}

KSLoadedManifest loadInstallerManifest(const std::filesystem::path& file,
                                       const std::string& appVersion,
                                       const std::string& expectedRuntimeABI) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    invalidManifest("manifest could not be read: " + std::string(std::strerror(errno)));
  }
  std::string bytes;
  // The extra byte makes an oversized file visible: it fills 262145 bytes and fails the size
  // check, where a cut at the limit could pass for a complete manifest.
  const size_t limit = static_cast<size_t>(MAX_MANIFEST_BYTES) + 1;
  bytes.resize(limit);
  size_t have = 0;
  int readError = 0;
  // read may return less than asked for, so the loop goes on until end of file, the limit or an
  // error; an interrupted call is simply repeated.
  while (have < limit) {
    const ssize_t got = ::read(fd, bytes.data() + have, limit - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved here because the close below may change errno before the message is built.
      readError = errno;
      break;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  if (readError != 0) {
    invalidManifest("manifest could not be read: " + std::string(std::strerror(readError)));
  }
  // Without this trim the unused zero bytes of the buffer would be parsed and hashed too.
  bytes.resize(have);
  return loadInstallerManifestBytes(bytes, appVersion, expectedRuntimeABI);
}

}  // namespace kestrane
