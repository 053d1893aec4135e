/*
 * Decides whether a model set is installed, and keeps the JSON receipt that records it.
 * modelSetFolder derives the set's folder from the manifest, and installedModelSet validates the
 * payloads there before it consults the receipt. A receipt that does not match is rebuilt from the
 * manifest, written by an atomic rename and read back, so a lost receipt costs no new download.
 * Cleanup of leftovers comes last, under the setup lock, because it deletes partial downloads that
 * an unfinished install could still resume.
 */
#include "desktop/installer/install_receipt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/common/sha256.h"
#include "backend/common/text.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/strict_json.h"
#include "desktop/platform/internet_time.h"
#include "desktop/platform/random_uuid.h"

namespace kestrane {
namespace fs = std::filesystem;
namespace {

// The returned pointer refers into the manifest and is valid only while its payload list is
// unchanged. Null means no payload has the role.
const KSModelPayload* firstWithRole(const KSInstallerManifest& manifest, const char* role) {
  for (const KSModelPayload& payload : manifest.payloads) {
    if (payload.role == role) return &payload;
  }
  return nullptr;
}

// A path ending in a slash has an empty filename, so the name comes from the parent: "Sets/abc/"
// and "Sets/abc" both give "abc".
std::string setFolderName(const fs::path& setFolder) {
  return setFolder.filename().empty() ? setFolder.parent_path().filename().string()
                                      : setFolder.filename().string();
}

// The whole of a real regular file of at most `limit` bytes, read without following a link.
std::optional<std::string> readSmallRealFile(const fs::path& file, std::int64_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  // The buffer has one byte more than the limit, so a file that grows after the fstat check shows
  // up as too long instead of being cut off silently.
  std::string bytes(static_cast<size_t>(limit) + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      // A read interrupted by a signal is retried; other errors give no value.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > static_cast<size_t>(limit)) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

// These keys must stay the same as those decodeReceipt reads for a payload.
Json receiptPayloadJson(const KSInstallReceiptPayload& p) {
  return Json{{"role", p.role},
              {"id", p.id},
              {"revision", p.revision},
              {"archive_sha256", p.archiveSHA256},
              {"installed_files_sha256", p.installedFilesSHA256},
              {"relative_path", p.relativePath}};
}

}  // namespace

// The folder name ends in a key made from each payload's role, directory, archive digest and
// sizes. A change in any of these leads to a different folder, so an existing set is not mistaken
// for the new one.
fs::path modelSetFolder(const KSLoadedManifest& loaded, const fs::path& supportRoot) {
  std::vector<const KSModelPayload*> sorted;
  for (const KSModelPayload& payload : loaded.manifest.payloads) sorted.push_back(&payload);
  // Sorting by role makes the key independent of the manifest's payload order. Payloads that share
  // a role keep their relative order, which then does count.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const KSModelPayload* a, const KSModelPayload* b) { return a->role < b->role; });
  std::vector<std::string> lines;
  for (const KSModelPayload* p : sorted) {
    lines.push_back(p->role + ":" + p->directoryName + ":" + p->archiveSHA256 + ":" +
                    std::to_string(p->archiveSizeBytes) + ":" +
                    std::to_string(p->installedSizeBytes));
  }
  // Each line reads like "target:dir:digest:10:20", the lines are joined with "|", and the first
  // 16 hex digits of the hash (64 bits) become the key. Changing this format would make installed
  // sets unfindable under their old folder names.
  const std::string key = sha256_hex(join(lines, "|")).substr(0, 16);
  return supportRoot / "Models" / "Sets" / (loaded.manifest.modelSetID + "-" + key);
}

KSInstallReceipt buildReceipt(const KSLoadedManifest& loaded, const fs::path& setFolder) {
  KSInstallReceipt receipt;
  // receiptMatches demands this version and the mode set below, so the values have to change in
  // both places together.
  receipt.schemaVersion = 2;
  receipt.manifestID = loaded.manifest.manifestID;
  receipt.manifestSHA256 = loaded.sha256;
  receipt.appVersion = loaded.manifest.appVersion;
  receipt.runtimeABI = loaded.manifest.runtimeABI;
  receipt.modelSetID = loaded.manifest.modelSetID;
  receipt.modelContentSHA256 = modelContentDigest(loaded.manifest);
  // The path is stored relative to the support root, so a receipt does not depend on where that
  // root lies.
  receipt.setRelativePath = "Models/Sets/" + setFolderName(setFolder);
  receipt.activatedAt = utc_iso_timestamp_s(current_clock().now());
  receipt.mode = "mtp";
  receipt.payloads = receiptPayloads(loaded.manifest, setFolder);
  return receipt;
}

std::string encodeReceipt(const KSInstallReceipt& receipt) {
  Json payloads = Json::array();
  for (const KSInstallReceiptPayload& p : receipt.payloads)
    payloads.push_back(receiptPayloadJson(p));
  const Json document{{"schema_version", receipt.schemaVersion},
                      {"manifest_id", receipt.manifestID},
                      {"manifest_sha256", receipt.manifestSHA256},
                      {"app_version", receipt.appVersion},
                      {"runtime_abi", receipt.runtimeABI},
                      {"model_set_id", receipt.modelSetID},
                      {"model_content_sha256", receipt.modelContentSHA256},
                      {"set_relative_path", receipt.setRelativePath},
                      {"activated_at", receipt.activatedAt},
                      {"mode", receipt.mode},
                      {"payloads", payloads}};
  JsonDumpOptions options;
  options.indent = 2;
  // Sorted keys make the text independent of the order in which the document is built above.
  options.sort_keys = true;
  options.ensure_ascii = false;
  options.key_separator = " : ";
  // JSON text holds "/" only inside strings, so every one of them is escaped here.
  return replace_all(json_dumps(document, options), "/", "\\/") + "\n";
}

// Turns the bytes back into a receipt without judging its values; receiptMatches compares them
// with the manifest.
KSInstallReceipt decodeReceipt(std::string_view bytes) {
  const Json document = parseStrictJson(bytes);
  StrictObjectReader reader(document, "");
  KSInstallReceipt receipt;
  receipt.schemaVersion = reader.integer("schema_version");
  receipt.manifestID = reader.text("manifest_id");
  receipt.manifestSHA256 = reader.text("manifest_sha256");
  receipt.appVersion = reader.text("app_version");
  receipt.runtimeABI = reader.text("runtime_abi");
  receipt.modelSetID = reader.text("model_set_id");
  receipt.modelContentSHA256 = reader.text("model_content_sha256");
  receipt.setRelativePath = reader.text("set_relative_path");
  receipt.activatedAt = reader.text("activated_at");
  receipt.mode = reader.text("mode");
  const Json& payloads = reader.array("payloads");
  for (size_t i = 0; i < payloads.size(); ++i) {
    StrictObjectReader entry(payloads[i], StrictObjectReader::element("payloads", i));
    // The values fill the payload struct by position, so their order must follow its field
    // declarations. Several fields are strings, and a swap would still compile.
    receipt.payloads.push_back({entry.text("role"), entry.text("id"), entry.text("revision"),
                                entry.text("archive_sha256"), entry.text("installed_files_sha256"),
                                entry.text("relative_path")});
  }
  return receipt;
}

// Replaces the receipt so that a reader finds either the old file or the complete new one. The
// data goes to a temporary file, is synced, and is then renamed over the target.
void writeReceiptData(std::string_view bytes, const fs::path& receiptFile) {
  const fs::path folder = receiptFile.parent_path();
  fs::create_directories(folder);
  // The temporary file sits in the receipt's own folder, which lets the rename stay within one
  // directory. The random part keeps simultaneous writers apart.
  const fs::path temporary =
      folder / ("." + receiptFile.filename().string() + "." + randomUUIDString() + ".tmp");
  // A planted file or link at the temporary name is never written through.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw KSInstallerError::fileSystem("Could not create a temporary receipt.");
  bool renamed = false;
  try {
    size_t done = 0;
    int failure = 0;
    while (done < bytes.size() && failure == 0) {
      // write may accept fewer bytes than asked, so the loop continues from what is done. An
      // interrupted call is repeated.
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0) {
        if (errno != EINTR) failure = errno;
      } else {
        done += static_cast<size_t>(wrote);
      }
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name pointing at incomplete data.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The descriptor is closed even after a failure, and the first error is the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) throw std::system_error(failure, std::generic_category(), temporary.string());
    renameItem(temporary, receiptFile);
    renamed = true;
    // Makes the rename itself durable. If this sync throws, the caller sees an error although the
    // new receipt is already in place.
    syncDirectory(folder);
  } catch (...) {
    // After the rename the temporary name no longer exists, so there is something to delete only
    // before it.
    if (!renamed) ::unlink(temporary.c_str());
    throw;
  }
}

void writeReceipt(const KSLoadedManifest& loaded, const fs::path& setFolder,
                  const fs::path& manifestsFolder) {
  writeReceiptData(encodeReceipt(buildReceipt(loaded, setFolder)),
                   manifestsFolder / "installed-models.json");
}

void recordReceipt(const KSLoadedManifest& loaded, const fs::path& setFolder,
                   const fs::path& supportRoot) {
  const fs::path manifests = supportRoot / "Manifests";
  fs::create_directories(manifests);
  writeReceipt(loaded, setFolder, manifests);
}

// Compares the stored receipt with what the manifest and folder would produce now. A missing,
// oversized or unparsable receipt counts as no match, not as an error.
bool receiptMatches(const KSLoadedManifest& loaded, const fs::path& setFolder,
                    const fs::path& supportRoot) {
  try {
    const std::optional<std::string> bytes =
        readSmallRealFile(supportRoot / "Manifests" / "installed-models.json", MAX_RECEIPT_BYTES);
    if (!bytes) return false;
    const KSInstallReceipt receipt = decodeReceipt(*bytes);
    // The manifest id and digest, app version and runtime ABI are not compared directly, so a new
    // manifest can accept an earlier receipt if the model fields agree. The activation time only
    // has to be well formed, since it differs between installs.
    return receipt.schemaVersion == 2 && receipt.modelSetID == loaded.manifest.modelSetID &&
           receipt.modelContentSHA256 == modelContentDigest(loaded.manifest) &&
           receipt.setRelativePath == "Models/Sets/" + setFolderName(setFolder) &&
           receipt.mode == "mtp" && isInternetDateTime(receipt.activatedAt) &&
           receipt.payloads == receiptPayloads(loaded.manifest, setFolder);
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the model paths only when the files and the receipt both check out. Any exception gives
// no value, which callers see as not installed.
std::optional<KSInstalledModels> installedModelSet(const KSLoadedManifest& loaded,
                                                   const fs::path& supportRoot, bool cleanUp) {
  try {
    const fs::path setFolder = modelSetFolder(loaded, supportRoot);
    const KSModelPayload* target = firstWithRole(loaded.manifest, "target");
    if (!target) return std::nullopt;
    KSInstalledModels models;
    models.target = setFolder / target->directoryName;
    // validateInstalledPayload yields a value when something is wrong, so a true result here means
    // failure.
    if (validateInstalledPayload(models.target, *target)) return std::nullopt;
    // A drafter is optional: without one in the manifest the set is complete with its target
    // alone. If the manifest has one, it must validate too.
    if (const KSModelPayload* drafter = firstWithRole(loaded.manifest, "drafter")) {
      models.drafter = setFolder / drafter->directoryName;
      if (validateInstalledPayload(*models.drafter, *drafter)) return std::nullopt;
      models.draftKind = drafter->draftKind;
      models.draftBlockSize = drafter->draftBlockSize;
    }
    // The payloads are already validated here, so a missing or outdated receipt can be written
    // anew.
    if (!receiptMatches(loaded, setFolder, supportRoot)) {
      try {
        recordReceipt(loaded, setFolder, supportRoot);
      } catch (const std::exception&) {
      }
      // The second check reads the file back from disk, so a write that failed above ends as not
      // installed.
      if (!receiptMatches(loaded, setFolder, supportRoot)) return std::nullopt;
    }
    if (cleanUp) cleanUpInstallLeftovers(loaded, supportRoot);
    return models;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void cleanUpInstallLeftovers(const KSLoadedManifest& loaded, const fs::path& supportRoot) {
  try {
    const fs::path downloads = supportRoot / "Downloads";
    std::error_code ignored;
    // An error here is ignored because the next check refuses anything but a real folder.
    fs::create_directories(downloads, ignored);
    if (!isRealItem(downloads, RealItemKind::folder)) return;
    const fs::path lockFile = downloads / "setup.lock";
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // LOCK_NB makes the call return at once when another process holds the lock, so a status check
    // does not wait for a whole install. Once taken, the lock is held until both deletions below
    // are finished.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // an install is running: its files are not touched
      return;
    }
    const fs::path models = supportRoot / "Models";
    const fs::path staging = models / ".staging";
    if (isRealItem(staging, RealItemKind::folder)) {
      fs::remove_all(staging, ignored);
      try {
        syncDirectory(models);
      } catch (const std::exception&) {
      }
    }
    const fs::path partials = downloads / ".payloads-v1";
    if (isRealItem(partials, RealItemKind::folder)) {
      bool removed = false;
      // Only partial files named for this manifest's payloads are removed; other files in the
      // folder stay.
      for (const KSModelPayload& payload : loaded.manifest.payloads) {
        const fs::path partial = partials / partialDownloadName(payload);
        if (isRealItem(partial, RealItemKind::regularFile) && ::unlink(partial.c_str()) == 0) {
          removed = true;
        }
      }
      // The folder is synced once after the loop, and a failed sync is tolerated because leftovers
      // do not affect the installed models.
      if (removed) {
        try {
          syncDirectory(partials);
        } catch (const std::exception&) {
        }
      }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
  } catch (const std::exception&) {
  }
}

}  // namespace kestrane
