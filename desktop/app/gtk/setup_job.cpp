/*
 * Fills the setup job interface with the real model installer: the factory builds an installer
 * from the manifest, folders and ABI it is handed, and the job around it passes install and cancel
 * straight through.
 */
#include "desktop/app/gtk/setup_job.h"

#include "desktop/installer/model_installer.h"

namespace kestrane {

namespace {

class InstallerSetupJob final : public SetupJob {
 public:
  explicit InstallerSetupJob(std::unique_ptr<KSModelInstaller> installer)
      : installer_(std::move(installer)) {}
  KSInstalledModels install(const InstallerProgressCallback& progress) override {
    return installer_->install(progress);
  }
  void cancel() override { installer_->cancel(); }

 private:
  // Owned by the job, so the installer lives exactly as long.
  std::unique_ptr<KSModelInstaller> installer_;
};

}  // namespace

SetupJobFactory installerSetupJobs() {
  return [](const KSLoadedManifest& loaded, const std::filesystem::path& supportRoot,
            const std::filesystem::path& runtimeRoot, const std::string& abi) {
    return std::make_unique<InstallerSetupJob>(
        makeAppInstaller(loaded, supportRoot, runtimeRoot, abi));
  };
}

}  // namespace kestrane
