#pragma once

// One setup attempt: takes the setup lock, checks this computer, and unless the manifest's
// model set is already installed downloads, verifies, unpacks, validates and activates it,
// then checks the activated set once more. `cancel` may come from any thread and takes
// effect until activation starts.

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/installer/install_receipt.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/installer_state.h"
#include "desktop/installer/payload_download.h"

namespace kestrane {

class KSModelInstaller {
 public:
  KSModelInstaller(KSLoadedManifest loadedManifest, std::filesystem::path supportRoot,
                   std::filesystem::path runtimeRoot, std::string expectedRuntimeABI,
                   InstallerOptions options = {});
  KSModelInstaller(const KSModelInstaller&) = delete;
  KSModelInstaller& operator=(const KSModelInstaller&) = delete;

  // Runs once. Throws KSInstallerError (cancelled after a cancel), or a step's own file
  // system error.
  KSInstalledModels install(const InstallerProgressCallback& progress);
  void cancel() { state_.cancel(); }

  const InstallerOptions& options() const { return state_.options(); }
  const KSLoadedManifest& loadedManifest() const { return loaded_; }

 private:
  void checkComputer() const;

  KSLoadedManifest loaded_;
  std::filesystem::path supportRoot_;
  std::filesystem::path runtimeRoot_;
  std::string expectedRuntimeABI_;
  InstallerState state_;
};

// The app's installer: production settings, no test seams.
std::unique_ptr<KSModelInstaller> makeAppInstaller(const KSLoadedManifest& loadedManifest,
                                                   const std::filesystem::path& supportRoot,
                                                   const std::filesystem::path& runtimeRoot,
                                                   const std::string& expectedRuntimeABI);

}  // namespace kestrane
