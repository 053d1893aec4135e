/*
 * Switches model sets in two steps that the caller runs in order: prepareForActivation syncs the
 * staged files and folders, then activateModelSet moves the staging folder to the set path and
 * writes the receipt. What stands at the set path decides the move: a real folder is swapped and
 * so survives at the staging path, any other entry is deleted, and an empty path needs only a
 * rename. The swapped flag and the receipt text read beforehand decide how a later failure is
 * undone.
 */
#include "desktop/installer/model_activation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/common/utf8.h"
#include "desktop/installer/install_receipt.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"

namespace kestrane {

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link counts as present even when its target is gone; a failed lstat counts as
// absent.
bool somethingAt(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string describe(const std::exception& error) { return error.what(); }

// Keeps the text for the rollback. An absent, oversized or unreadable receipt gives nullopt, and
// the rollback then removes the receipt instead of writing one back.
std::optional<std::string> readPreviousReceipt(const fs::path& receipt) {
  if (!isRealItem(receipt, RealItemKind::regularFile) ||
      regularFileSize(receipt) > MAX_RECEIPT_BYTES) {
    return std::nullopt;
  }
  // O_NOFOLLOW makes the open fail if the file became a link after the check above.
  UniqueFd fd(::open(receipt.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  try {
    return readToEnd(fd.get());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A rename is durable only once the folders holding the entries are synced: both parents when they
// differ, one when they are the same.
void syncParents(const fs::path& stagingFolder, const fs::path& setFolder) {
  syncDirectory(stagingFolder.parent_path());
  if (setFolder.parent_path() != stagingFolder.parent_path())
    syncDirectory(setFolder.parent_path());
}

}  // namespace

void prepareForActivation(const fs::path& stagingFolder) {
  const char* unpreparable = "Could not prepare downloaded files for activation.";
  if (!isRealItem(stagingFolder, RealItemKind::folder)) {
    throw KSInstallerError::fileSystem(unpreparable);
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(stagingFolder, ec);
  if (ec) throw KSInstallerError::fileSystem(unpreparable);
  std::vector<fs::path> folders{stagingFolder};
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw KSInstallerError::fileSystem("Downloaded files changed before activation.");
    fs::file_status status = it->symlink_status(ec);
    if (ec || status.type() == fs::file_type::symlink) {
      throw KSInstallerError::fileSystem("Downloaded files changed before activation.");
    }
    if (status.type() == fs::file_type::regular) {
      syncRegularFile(it->path());
    } else if (status.type() == fs::file_type::directory) {
      folders.push_back(it->path());
    } else {
      throw KSInstallerError::fileSystem("Downloaded files contain an unsupported entry.");
    }
  }
  // Inner folders first, the staging folder last.
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    // A folder's path is longer than its parent's, so /s/a/b comes before /s/a and /s.
    return cp_length(a.string()) > cp_length(b.string());
  });
  for (const fs::path& folder : folders) syncDirectory(folder);
}

void activateModelSet(const KSLoadedManifest& loaded, const fs::path& stagingFolder,
                      const fs::path& setFolder, const fs::path& manifestsFolder,
                      const std::function<void(KSActivationFaultPoint)>& fault) {
  auto at = [&](KSActivationFaultPoint point) {
    if (fault) fault(point);
  };
  at(KSActivationFaultPoint::beforeReplacement);
  const fs::path receipt = manifestsFolder / "installed-models.json";
  const std::optional<std::string> previousReceipt = readPreviousReceipt(receipt);

  bool swapped = false;
  if (somethingAt(setFolder) && isRealItem(setFolder, RealItemKind::folder)) {
    try {
      // Afterwards the staging path holds the previous set, which the rollback swaps back and the
      // final cleanup deletes.
      swapDirectories(stagingFolder, setFolder);
    } catch (const std::exception& error) {
      throw KSInstallerError::fileSystem("Could not atomically replace downloaded files: " +
                                         describe(error));
    }
    swapped = true;
  } else if (somethingAt(setFolder)) {
    try {
      fs::remove_all(setFolder);
      renameItemNoReplace(stagingFolder, setFolder);
    } catch (const std::exception& error) {
      throw KSInstallerError::fileSystem("Could not replace an unsafe model-set entry: " +
                                         describe(error));
    }
  } else {
    try {
      renameItemNoReplace(stagingFolder, setFolder);
    } catch (const std::exception& error) {
      throw KSInstallerError::fileSystem("Could not activate downloaded files: " + describe(error));
    }
  }

  try {
    // The switch is synced before the receipt is written, so the receipt does not get ahead of the
    // folder it describes.
    syncParents(stagingFolder, setFolder);
    at(KSActivationFaultPoint::afterReplacement);
    writeReceipt(loaded, setFolder, manifestsFolder);
    at(KSActivationFaultPoint::afterReceiptCommit);
  } catch (const std::exception& failure) {
    // Held because the rollback has its own catch; once the rollback succeeds the caller gets the
    // first failure unchanged.
    std::exception_ptr original = std::current_exception();
    try {
      if (swapped) {
        swapDirectories(stagingFolder, setFolder);
      } else if (somethingAt(setFolder)) {
        // Without a swap there is no earlier set to bring back, so undoing means deleting the new
        // one.
        fs::remove_all(setFolder);
      }
      syncParents(stagingFolder, setFolder);
      if (previousReceipt) {
        writeReceiptData(*previousReceipt, receipt);
      } else if (somethingAt(receipt)) {
        fs::remove_all(receipt);
        syncDirectory(receipt.parent_path());
      }
    } catch (const std::exception& rollback) {
      throw KSInstallerError::fileSystem(
          "Activation failed and Kestrane could not restore the previous files: " +
          describe(failure) + "; rollback: " + describe(rollback));
    }
    std::rethrow_exception(original);
  }
  if (swapped) {
    // The new set is already committed, so a failure to delete the old one is ignored.
    std::error_code ec;
    fs::remove_all(stagingFolder, ec);
  }
}

}  // namespace kestrane
