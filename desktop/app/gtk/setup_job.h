#pragma once

// One run of the model setup as the setup screens see it: install with progress, or cancel
// from the GTK thread. The app's job is the installer; tests script their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/installer/install_receipt.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/payload_download.h"

namespace kestrane {

class SetupJob {
 public:
  virtual ~SetupJob() = default;
  // Runs on a worker thread. Throws KSInstallerError (cancelled after a cancel that came
  // before activation) or another error of a step.
  virtual KSInstalledModels install(const InstallerProgressCallback& progress) = 0;
  // Any thread; has no effect once activation has begun.
  virtual void cancel() = 0;
};

using SetupJobFactory = std::function<std::unique_ptr<SetupJob>(
    const KSLoadedManifest& loaded, const std::filesystem::path& supportRoot,
    const std::filesystem::path& runtimeRoot, const std::string& expectedRuntimeABI)>;

// The installer with the app's own settings.
SetupJobFactory installerSetupJobs();

}  // namespace kestrane
