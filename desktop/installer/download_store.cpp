/*
 * Keeps partial archive downloads usable across runs by giving each payload one path in the store
 * folder and moving matching older files there. prepareResumableDownloads drives the private steps
 * in a fixed order: it checks the folders, lists the older ones, adopts from them, then prunes the
 * store and last the older folders. The device number read from the store is passed to listing and
 * adoption, so that a plain rename can do the moving. The sizes found on disk are also what the
 * space check credits against the manifest's minimum. Progress lives in the files themselves; the
 * object holds just the manifest reference and the support root.
 */
#include "desktop/installer/download_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "backend/common/text.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/manifest_validation.h"
#include "desktop/platform/digest.h"

namespace kestrane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PART_SUFFIX = ".zip.part";

// lstat reports on a link itself rather than its target, so a link cannot pass for an item on the
// volume it points to.
std::optional<dev_t> deviceOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

// A dangling link counts as something here, because lstat succeeds on it. Callers then test the
// kind of item separately.
bool somethingAt(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

[[noreturn]] void fail(const std::string& message) { throw KSInstallerError::fileSystem(message); }

// A real regular file (not a link), as the listing's values read it; no value when unreadable.
std::optional<bool> isPlainFile(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::file_status status = entry.symlink_status(ec);
  if (ec) return std::nullopt;
  return status.type() == fs::file_type::regular;
}

// Takes a full snapshot before returning, so callers can delete entries without disturbing a
// running directory iterator.
std::vector<fs::directory_entry> listFolder(const fs::path& folder, const std::string& failure) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A failed open or increment ends the loop through ec. The check after it then throws, so a
  // partly read folder is not returned as if it were complete.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) fail(failure + ec.message());
  return entries;
}

}  // namespace

// The manifest is held by reference and must outlive the store.
DownloadStore::DownloadStore(const KSInstallerManifest& manifest, fs::path supportRoot)
    : manifest_(manifest), supportRoot_(std::move(supportRoot)) {}

fs::path DownloadStore::partialPath(const KSModelPayload& payload) const {
  return storeFolder() / partialDownloadName(payload);
}

// Accepts "sha256-", 64 lowercase hex digits, "-", a decimal size and ".zip.part". Pruning uses
// this to recognise store files that belong to payloads of other manifests.
bool DownloadStore::isCurrentPartialName(std::string_view name) {
  constexpr std::string_view prefix = "sha256-";
  // The length test comes first so that prefix and suffix cannot overlap and the subtraction below
  // cannot wrap.
  if (name.size() < prefix.size() + PART_SUFFIX.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - PART_SUFFIX.size()) != PART_SUFFIX) {
    return false;
  }
  std::vector<std::string> pieces =
      split(name.substr(prefix.size(), name.size() - prefix.size() - PART_SUFFIX.size()), "-");
  // A negative size such as "-5" adds another dash, which gives three pieces, so it is refused
  // here.
  if (pieces.size() != 2 || pieces[0].size() != 64 || !isLowercaseHex(pieces[0])) return false;
  std::int64_t size = 0;
  const std::string& digits = pieces[1];
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The end check refuses trailing characters such as "12x", and a number too large for 64 bits
  // sets the error.
  return error == std::errc() && end == digits.data() + digits.size() && size >= 1;
}

bool DownloadStore::isOldPartialName(std::string_view name) {
  if (name.size() < PART_SUFFIX.size() ||
      name.substr(name.size() - PART_SUFFIX.size()) != PART_SUFFIX) {
    return false;
  }
  std::string_view stem = name.substr(0, name.size() - PART_SUFFIX.size());
  // The stem needs at least one identifier character, a dash and 12 digest digits, which makes 14.
  // For "ab-0123456789ab" the length is 15, so the dash is expected at index 2. Counting from the
  // end lets the identifier contain dashes itself.
  if (stem.size() < 14 || stem[stem.size() - 13] != '-') return false;
  std::string_view digest = stem.substr(stem.size() - 12);
  return isSafeIdentifier(stem.substr(0, stem.size() - 13)) && isLowercaseHex(digest);
}

void DownloadStore::prepareResumableDownloads() {
  fs::path downloads = downloadsFolder();
  fs::path store = storeFolder();
  if (!isRealItem(downloads, RealItemKind::folder)) {
    fail("The Kestrane Downloads folder is not a safe local directory.");
  }
  if (somethingAt(store)) {
    if (!isRealItem(store, RealItemKind::folder)) {
      fail("The resumable download folder is not a safe local directory.");
    }
  } else {
    std::error_code ec;
    fs::create_directory(store, ec);
    if (ec) fail("Could not prepare resumable downloads: " + ec.message());
  }
  std::optional<dev_t> device = deviceOf(store);
  // The folder is checked again whether it was found or just created. Both folders must be on one
  // device because a rename cannot cross file systems.
  if (!isRealItem(store, RealItemKind::folder) || !device || deviceOf(downloads) != device) {
    fail("The resumable download folder is unsafe or cross-volume.");
  }
  // The list is taken once and shared by both later steps. Adoption has to come before the older
  // folders are pruned, since that pruning deletes the very files adoption looks for.
  std::vector<fs::path> older = listOlderDownloadFolders(*device);
  adoptInterruptedDownloads(older, *device);
  pruneResumableDownloads();
  pruneOlderDownloadFolders(older);
}

std::vector<fs::path> DownloadStore::listOlderDownloadFolders(dev_t device) const {
  std::vector<fs::path> older;
  for (const auto& entry :
       listFolder(downloadsFolder(), "Could not inspect resumable downloads: ")) {
    std::string name = entry.path().filename().string();
    // The store itself sits in the same parent folder and is left out, so it is not treated as its
    // own predecessor.
    if (name != ".payloads-v1" && isSafeIdentifier(name) &&
        isRealItem(entry.path(), RealItemKind::folder) && deviceOf(entry.path()) == device) {
      older.push_back(entry.path());
    }
  }
  // Directory order is unspecified. Sorting makes the choice between equally large candidates
  // repeatable.
  std::sort(older.begin(), older.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return older;
}

void DownloadStore::adoptInterruptedDownloads(const std::vector<fs::path>& older,
                                              dev_t device) const {
  for (const KSModelPayload& payload : manifest_.payloads) {
    fs::path partial = partialPath(payload);
    if (somethingAt(partial)) {
      if (!isRealItem(partial, RealItemKind::regularFile)) {
        fail("A resumable download path is not a safe local file: " + partial.filename().string());
      }
      std::int64_t size = regularFileSize(partial);
      // A partial file longer than the archive cannot be a prefix of it, so it is dropped and an
      // older file may take its place.
      if (size > payload.archiveSizeBytes) {
        std::error_code ec;
        fs::remove(partial, ec);
        if (ec) fail("Could not clear an oversized partial download: " + ec.message());
      } else if (size >= 1) {
        // Any saved bytes under the current name win, even if an older folder holds a longer file.
        continue;
      }
    }
    // Older names carry just the first 12 digest digits, so payload id "base" with a digest
    // starting 0123456789ab gives "base-0123456789ab.zip.part".
    std::string oldName = payload.id + "-" + payload.archiveSHA256.substr(0, 12) + ".zip.part";
    std::optional<fs::path> chosen;
    std::int64_t chosenSize = 0;
    for (const fs::path& folder : older) {
      fs::path candidate = folder / oldName;
      std::int64_t size = regularFileSize(candidate);  // 0 for links and other kinds
      // The largest usable candidate wins. With an archive of 1000 bytes and candidates of 300,
      // 700 and 1200, the 1200 is too long and 700 is chosen. On a tie the first path in sorted
      // order stays.
      if (size >= 1 && size <= payload.archiveSizeBytes && deviceOf(candidate) == device &&
          size > chosenSize) {
        chosen = candidate;
        chosenSize = size;
      }
    }
    if (!chosen) continue;
    if (somethingAt(partial)) {
      // The rename below refuses to replace anything, so an empty file has to go first. Whatever
      // else is now at the path is left alone and the payload is skipped.
      if (!isRealItem(partial, RealItemKind::regularFile) || regularFileSize(partial) != 0)
        continue;
      std::error_code ec;
      fs::remove(partial, ec);
      if (ec) fail("Could not replace an empty partial download: " + ec.message());
    }
    try {
      renameItemNoReplace(*chosen, partial);
      // The move changes two directories, so both are synced for it to survive a crash.
      syncDirectory(chosen->parent_path());
      syncDirectory(storeFolder());
    } catch (const std::system_error& error) {
      fail(std::string("Could not preserve an interrupted download: ") + error.code().message());
    }
  }
}

void DownloadStore::pruneResumableDownloads() const {
  std::map<std::string, const KSModelPayload*> current;
  for (const KSModelPayload& payload : manifest_.payloads) {
    current[partialDownloadName(payload)] = &payload;
  }
  bool removed = false;
  for (const auto& entry : listFolder(storeFolder(), "Could not inspect resumable downloads: ")) {
    std::string name = entry.path().filename().string();
    std::optional<bool> plain = isPlainFile(entry);
    bool remove = false;
    if (auto found = current.find(name); found != current.end()) {
      // A name the manifest expects must be a regular file. Anything else stops the preparation,
      // because a download would later use that path.
      if (!plain.value_or(false)) {
        fail("A resumable download path is not a safe local file: " + name);
      }
      remove = regularFileSize(entry.path()) > found->second->archiveSizeBytes;
    } else if (isCurrentPartialName(name)) {
      // An obsolete partial is removed if it is a regular file. Names in neither group are left in
      // place.
      remove = plain.value_or(false);
    }
    if (!remove) continue;
    std::error_code ec;
    fs::remove(entry.path(), ec);
    if (ec) fail("Could not clear an obsolete partial download: " + ec.message());
    removed = true;
  }
  if (removed) syncDirectory(storeFolder());
}

void DownloadStore::pruneOlderDownloadFolders(const std::vector<fs::path>& older) const {
  bool folderRemoved = false;
  for (const fs::path& folder : older) {
    bool removed = false;
    for (const auto& entry : listFolder(folder, "Could not inspect an older download: ")) {
      // Only regular files with the older naming are deleted. Anything else stays and thereby
      // keeps its folder from being removed.
      if (!isOldPartialName(entry.path().filename().string()) ||
          !isPlainFile(entry).value_or(false)) {
        continue;
      }
      std::error_code ec;
      fs::remove(entry.path(), ec);
      if (ec) fail("Could not clear an obsolete partial download: " + ec.message());
      removed = true;
    }
    if (removed) syncDirectory(folder);
    std::error_code ec;
    bool empty = fs::is_empty(folder, ec);
    // A folder that cannot be inspected is kept, just like one that still has contents.
    if (ec || !empty) continue;
    fs::remove(folder, ec);
    if (ec) fail("Could not clear an empty download folder: " + ec.message());
    folderRemoved = true;
  }
  if (folderRemoved) syncDirectory(downloadsFolder());
}

std::int64_t DownloadStore::savedDownloadBytes() const {
  std::int64_t total = 0;
  for (const KSModelPayload& payload : manifest_.payloads) {
    // The clamp keeps an overlong file from being credited with more than its archive needs.
    std::int64_t size = std::clamp<std::int64_t>(regularFileSize(partialPath(payload)), 0,
                                                 payload.archiveSizeBytes);
    // Testing before adding avoids signed overflow; the total stops at the largest value instead.
    if (total > std::numeric_limits<std::int64_t>::max() - size) {
      return std::numeric_limits<std::int64_t>::max();
    }
    total += size;
  }
  return total;
}

void DownloadStore::checkFreeDiskSpace(
    const std::function<std::int64_t(const fs::path&)>& provider) const {
  std::int64_t available = provider ? provider(supportRoot_) : availableDiskBytes(supportRoot_);
  // Saved bytes already occupy the disk, so they lower what is still needed. With a minimum of 10
  // GB and 4 GB saved, 6 GB is required, and 5 GB available throws.
  std::int64_t required = manifest_.minimumFreeSpaceBytes - savedDownloadBytes();
  // An available value below 1 is taken as no measurement and does not block the install.
  if (required >= 0 && available >= 1 && available < required) {
    throw KSInstallerError::insufficientDisk(required, available);
  }
}

void DownloadStore::removeSavedDownloads() const {
  if (!isRealItem(storeFolder(), RealItemKind::folder)) return;
  bool removed = false;
  for (const KSModelPayload& payload : manifest_.payloads) {
    fs::path partial = partialPath(payload);
    if (!isRealItem(partial, RealItemKind::regularFile)) continue;
    std::error_code ec;
    // A failed removal is ignored, and the remaining payloads are still tried.
    if (fs::remove(partial, ec)) removed = true;
  }
  if (!removed) return;
  try {
    syncDirectory(storeFolder());
  } catch (const std::system_error&) {
  }
}

}  // namespace kestrane
