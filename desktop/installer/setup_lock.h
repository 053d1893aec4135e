#pragma once

// The setup lock: an exclusive, non-blocking flock on "Downloads/setup.lock" in the support
// folder admits one install run at a time, across threads and processes. Every helper gets
// the lock's descriptor as its standard output (its tool as standard input), so the lock
// stays held until the last tool of a run has exited. Also the staging-area clean-ups made
// while the lock is held.

#include <filesystem>

#include "desktop/platform/child_process.h"

namespace kestrane {

// Creates "Downloads" when missing and takes the lock. Throws
// KSInstallerError::setupInProgress when another open file description holds it, and
// KSInstallerError::fileSystem for every other failure (no descriptor stays open).
UniqueFd acquireSetupLock(const std::filesystem::path& supportRoot);
// Unlocks (unless a helper that may still run keeps it: `preserve`) and closes.
void releaseSetupLock(UniqueFd lock, bool preserve);
// Removes "Models/.staging" (whatever is there, a dangling link too). Throws
// KSInstallerError::fileSystem.
void clearInterruptedSetup(const std::filesystem::path& supportRoot);
// Removes the run's own staging folder when it was created; failures are ignored.
void removeStagingFolder(bool created, const std::filesystem::path& folder);

}  // namespace kestrane
