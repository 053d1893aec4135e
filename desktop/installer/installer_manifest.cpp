#include "desktop/installer/installer_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "backend/common/json.h"
#include "backend/common/sha256.h"
#include "backend/common/utf8.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/manifest_validation.h"

namespace kestrane {
namespace {

// Reads members of one JSON object in order, failing with the member's coding path.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) fail(path_, "typeMismatch: expected an object");
  }

  const Json* find(const char* key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  const Json& required(const char* key) const {
    const Json* found = find(key);
    if (!found) fail(path_, std::string("keyNotFound: no value for key \"") + key + "\"");
    return *found;
  }

  std::string text(const char* key) const { return asText(required(key), key); }

  std::int64_t integer(const char* key) const { return asInteger(required(key), key); }

  std::optional<std::string> optionalText(const char* key) const {
    const Json* found = find(key);
    if (!found || found->is_null()) return std::nullopt;
    return asText(*found, key);
  }

  std::optional<std::int64_t> optionalInteger(const char* key) const {
    const Json* found = find(key);
    if (!found || found->is_null()) return std::nullopt;
    return asInteger(*found, key);
  }

  const Json& array(const char* key) const {
    const Json& found = required(key);
    if (!found.is_array()) fail(member(key), "typeMismatch: expected an array");
    return found;
  }

  std::string member(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  [[noreturn]] static void fail(const std::string& path, const std::string& reason) {
    throw ManifestDecodingError(path, reason);
  }

 private:
  std::string asText(const Json& value, const char* key) const {
    if (!value.is_string()) fail(member(key), "typeMismatch: expected a string");
    return value.get<std::string>();
  }

  std::int64_t asInteger(const Json& value, const char* key) const {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail(member(key), "dataCorrupted: number does not fit in Int64");
      }
      return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) fail(member(key), "dataCorrupted: number is not an Int64");
    fail(member(key), "typeMismatch: expected an Int64 number");
  }

  const Json& value_;
  std::string path_;
};

std::string indexed(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

KSInstalledFile decodeInstalledFile(const Json& value, const std::string& path) {
  ObjectReader reader(value, path);
  static const std::set<std::string> EXPECTED = {"path", "size_bytes", "sha256"};
  std::set<std::string> names;
  for (auto it = value.begin(); it != value.end(); ++it) names.insert(it.key());
  if (names != EXPECTED) ObjectReader::fail(path, "installed-file fields are invalid");
  KSInstalledFile file;
  file.path = reader.text("path");
  file.sizeBytes = reader.integer("size_bytes");
  file.sha256 = reader.text("sha256");
  return file;
}

KSModelPayload decodePayload(const Json& value, const std::string& path) {
  ObjectReader reader(value, path);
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
  const Json& required = reader.array("required_files");
  for (size_t i = 0; i < required.size(); ++i) {
    if (!required[i].is_string()) {
      ObjectReader::fail(indexed(reader.member("required_files"), i),
                         "typeMismatch: expected a string");
    }
    payload.requiredFiles.push_back(required[i].get<std::string>());
  }
  const Json& installed = reader.array("installed_files");
  for (size_t i = 0; i < installed.size(); ++i) {
    payload.installedFiles.push_back(
        decodeInstalledFile(installed[i], indexed(reader.member("installed_files"), i)));
  }
  payload.draftKind = reader.optionalText("draft_kind");
  payload.draftBlockSize = reader.optionalInteger("draft_block_size");
  payload.archiveFormat = reader.optionalText("archive_format");
  return payload;
}

[[noreturn]] void invalidManifest(std::string message) {
  throw KSInstallerError::invalidManifest(std::move(message));
}

}  // namespace

ManifestDecodingError::ManifestDecodingError(std::string codingPath, std::string reason)
    : std::runtime_error(codingPath.empty() ? reason : reason + " (at " + codingPath + ")"),
      codingPath_(std::move(codingPath)),
      reason_(std::move(reason)) {}

KSInstallerManifest decodeInstallerManifest(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    ObjectReader::fail("", "dataCorrupted: the data is not valid UTF-8");
  }
  JsonReadOptions options;
  options.allow_nan = false;
  JsonParse parsed = json_loads(bytes, options);
  if (!parsed.ok)
    ObjectReader::fail("", "dataCorrupted: the data is not valid JSON: " + parsed.error);
  ObjectReader reader(parsed.value, "");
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
  for (size_t i = 0; i < payloads.size(); ++i) {
    manifest.payloads.push_back(decodePayload(payloads[i], indexed("payloads", i)));
  }
  return manifest;
}

KSLoadedManifest loadInstallerManifestBytes(std::string_view bytes, const std::string& appVersion,
                                            const std::string& expectedRuntimeABI) {
  if (static_cast<std::int64_t>(bytes.size()) > MAX_MANIFEST_BYTES) {
    invalidManifest("manifest is larger than 256 KiB");
  }
  KSLoadedManifest loaded;
  try {
    loaded.manifest = decodeInstallerManifest(bytes);
  } catch (const ManifestDecodingError& error) {
    invalidManifest(error.what());
  }
  validateManifest(loaded.manifest, appVersion, expectedRuntimeABI);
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
  const size_t limit = static_cast<size_t>(MAX_MANIFEST_BYTES) + 1;
  bytes.resize(limit);
  size_t have = 0;
  int readError = 0;
  while (have < limit) {
    const ssize_t got = ::read(fd, bytes.data() + have, limit - have);
    if (got < 0) {
      if (errno == EINTR) continue;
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
  bytes.resize(have);
  return loadInstallerManifestBytes(bytes, appVersion, expectedRuntimeABI);
}

}  // namespace kestrane
