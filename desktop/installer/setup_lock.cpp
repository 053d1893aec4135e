/*
 * Takes and gives up the lock that admits one install run, and removes staging folders. The
 * descriptor returned by acquireSetupLock is the lock itself, so the caller has to keep it open
 * for the whole run and then hand it to releaseSetupLock. The two clean-ups take no lock of their
 * own.
 */
#include "desktop/installer/setup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"

namespace kestrane {

namespace fs = std::filesystem;

UniqueFd acquireSetupLock(const fs::path& supportRoot) {
  fs::path downloads = supportRoot / "Downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) throw KSInstallerError::fileSystem("Could not prepare the setup lock: " + ec.message());
  if (!isRealItem(downloads, RealItemKind::folder)) {
    throw KSInstallerError::fileSystem(
        "The Kestrane Downloads folder is not a safe local directory.");
  }
  UniqueFd lock(::open((downloads / "setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    throw KSInstallerError::fileSystem("Could not open the setup lock (errno " +
                                       std::to_string(errno) + ").");
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  // Kept before reset closes the descriptor, since closing may change errno and the choice of
  // error below depends on it.
  int error = errno;
  lock.reset();
  if (error == EWOULDBLOCK) throw KSInstallerError::setupInProgress();
  throw KSInstallerError::fileSystem("Could not acquire the setup lock (errno " +
                                     std::to_string(error) + ").");
}

void releaseSetupLock(UniqueFd lock, bool preserve) {
  // The lock belongs to the open file description every helper shares: unlocking through
  // this descriptor would free it for all, also under a tool that still writes.
  if (!preserve && lock.valid()) ::flock(lock.get(), LOCK_UN);
  lock.reset();
}

void clearInterruptedSetup(const fs::path& supportRoot) {
  fs::path staging = supportRoot / "Models" / ".staging";
  struct stat info {};
  // Any lstat failure, not just a missing entry, counts as nothing to clear.
  if (::lstat(staging.c_str(), &info) != 0) return;
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec)
    throw KSInstallerError::fileSystem("Could not clear an interrupted setup: " + ec.message());
}

void removeStagingFolder(bool created, const fs::path& folder) {
  // Without this test, a run that stopped before creating its folder could delete one that was
  // already there.
  if (!created) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace kestrane
