#pragma once

// Making a staged model set the active one: the staging folder is flushed to stable storage,
// then put in the set folder's place with one atomic rename or swap, and the receipt is
// committed. A failure after the switch puts the previous set and receipt back, so after
// any crash the app finds the old set or the new one, never a mix.

#include <filesystem>
#include <functional>

#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/installer_state.h"

namespace kestrane {

// Throws KSInstallerError::fileSystem for a link or special file anywhere below the staging
// folder, or a sync's std::system_error.
void prepareForActivation(const std::filesystem::path& stagingFolder);

// `fault` (may be empty) is called at the three activation fault points.
void activateModelSet(const KSLoadedManifest& loaded, const std::filesystem::path& stagingFolder,
                      const std::filesystem::path& setFolder,
                      const std::filesystem::path& manifestsFolder,
                      const std::function<void(KSActivationFaultPoint)>& fault);

}  // namespace kestrane
