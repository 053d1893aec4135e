/*
 * Drives a setup as one straight sequence under a lock that is held until the exit steps. Every
 * payload is downloaded and hashed before the first is unpacked, so a bad download stops the run
 * before any unpacking. Downloads live in a store that outlasts a failed run and lets the next one
 * resume, while unpacked files go to a randomly named staging folder that belongs to this run
 * alone. Cancel checkpoints sit between the steps up to activation; after that the run ends only
 * in success or an error. Progress fractions rise through fixed bands: up to 0.75 for downloads,
 * 0.8 to 0.88 for unpacking, then 0.9 and above.
 */
#include "desktop/installer/model_installer.h"

#include <gnu/libc-version.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/common/text.h"
#include "desktop/installer/archive_extraction.h"
#include "desktop/installer/download_store.h"
#include "desktop/installer/installed_payload.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/model_activation.h"
#include "desktop/installer/setup_diagnostics.h"
#include "desktop/installer/setup_lock.h"
#include "desktop/platform/random_uuid.h"
#include "desktop/platform/runtime_folder.h"

namespace kestrane {

namespace {

namespace fs = std::filesystem;
using Phase = KSInstallerProgressPhase;

// The decimal numbers among the dot-separated parts (empty and other parts dropped).
std::vector<long long> versionNumbers(const std::string& text) {
  std::vector<long long> numbers;
  for (const std::string& part : split(text, ".")) {
    long long value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be consumed, so "2.36rc" gives only 2, not 2 and 36. A number too large
    // for long long sets the error and is dropped too.
    if (!part.empty() && error == std::errc() && end == part.data() + part.size()) {
      numbers.push_back(value);
    }
  }
  return numbers;
}

double clampFraction(double value) { return std::clamp(value, 0.0, 1.0); }

// Leaves the payload index and count unset; reports about a single payload fill them in
// afterwards.
KSInstallerProgress progressOf(Phase phase, std::string title, std::string detail,
                               std::int64_t completed, std::int64_t total, double fraction,
                               bool indeterminate) {
  KSInstallerProgress report;
  report.phase = phase;
  report.title = std::move(title);
  report.detail = std::move(detail);
  report.completedBytes = completed;
  report.totalBytes = total;
  report.fraction = fraction;
  report.isIndeterminate = indeterminate;
  return report;
}

// The programs a setup of `manifest` runs: the supervisor's, curl, and unzip only when a
// payload is a zip archive. Debian may leave curl or unzip out, and retrying never helps.
void checkSystemPrograms(const KSInstallerManifest& manifest) {
  std::vector<SystemProgram> needed(std::begin(SUPERVISOR_PROGRAMS), std::end(SUPERVISOR_PROGRAMS));
  needed.push_back(CURL_PROGRAM);
  // One payload that is not GGUF is enough to need unzip.
  if (!std::all_of(manifest.payloads.begin(), manifest.payloads.end(), isGgufPayload)) {
    needed.push_back(UNZIP_PROGRAM);
  }
  for (const SystemProgram& program : needed) {
    // Stops at the first program that fails, so the user is told about one missing package at a
    // time.
    if (isExecutableProgram(program.path)) continue;
    const std::string name = fs::path(program.path).filename().string();
    throw KSInstallerError::incompatibleMac(
        "Kestrane needs the program " + name + " (" + std::string(program.path) +
        ") to set up, but it is missing or cannot be run. Install the Debian package \"" +
        std::string(program.package) + "\", then try again.");
  }
}

}  // namespace

KSModelInstaller::KSModelInstaller(KSLoadedManifest loadedManifest, fs::path supportRoot,
                                   fs::path runtimeRoot, std::string expectedRuntimeABI,
                                   InstallerOptions options)
    : loaded_(std::move(loadedManifest)),
      supportRoot_(std::move(supportRoot)),
      runtimeRoot_(std::move(runtimeRoot)),
      expectedRuntimeABI_(std::move(expectedRuntimeABI)),
      state_(std::move(options)) {}

// Throws at the first check that fails. A provider in the options replaces the real reading of the
// C library version or memory; without a device provider that check is skipped.
void KSModelInstaller::checkComputer() const {
  const KSInstallerManifest& manifest = loaded_.manifest;
  const InstallerOptions& options = state_.options();
  if (manifest.runtimeABI != expectedRuntimeABI_) {
    throw KSInstallerError::invalidManifest("runtime ABI changed after manifest validation");
  }
  // The CPU runtime needs no GPU: every computer this build runs on has its device.
  if (options.computeDeviceProvider && !options.computeDeviceProvider()) {
    throw KSInstallerError::incompatibleMac(
        "This computer cannot start Kestrane's local assistant.");
  }
  std::vector<long long> required = versionNumbers(manifest.minimumMacOS);
  // A minimum with fewer than two readable numbers counts as not met, so a malformed value refuses
  // setup instead of letting any system pass.
  bool tooOld = required.size() < 2;
  if (!tooOld) {
    std::vector<long long> running = versionNumbers(
        options.systemVersionProvider ? options.systemVersionProvider() : gnu_get_libc_version());
    // Padding to three numbers lets versions of different length compare: a required 2.36 becomes
    // 2.36.0, which a running 2.36 meets. The comparison is by number, so a running 2.9 is too old
    // for 2.36 because 9 is less than 36. Numbers after the third are cut off.
    required.resize(3, 0);
    running.resize(3, 0);
    tooOld = std::lexicographical_compare(running.begin(), running.begin() + 3, required.begin(),
                                          required.begin() + 3);
  }
  if (tooOld) {
    throw KSInstallerError::incompatibleMac("This version of Kestrane requires GNU C Library " +
                                            manifest.minimumMacOS + " or newer.");
  }
  if (!isUsableRuntimeFolder(runtimeRoot_)) {
    throw KSInstallerError::fileSystem("Bundled Kestrane runtime is incomplete at " +
                                       runtimeRoot_.string() + ".");
  }
  std::int64_t memory = options.physicalMemoryBytesProvider ? options.physicalMemoryBytesProvider()
                                                            : physicalMemoryBytes();
  // A reading below 1 is taken as unknown and does not block setup.
  if (memory >= 1 && memory < manifest.minimumMemoryBytes) {
    throw KSInstallerError::insufficientMemory(manifest.minimumMemoryBytes, memory);
  }
}

KSInstalledModels KSModelInstaller::install(const InstallerProgressCallback& progress) {
  // Taken before the try block, so a failure to get the lock leaves through no exit steps: there
  // is nothing to release or remove yet.
  UniqueFd lock = acquireSetupLock(supportRoot_);
  state_.clearPreserveSetupLockOnExit();
  const KSInstallerManifest& manifest = loaded_.manifest;
  DownloadStore store(manifest, supportRoot_);
  // A fresh random name keeps this run apart from whatever an earlier one left in .staging.
  const fs::path staging = supportRoot_ / "Models" / ".staging" / randomUUIDString();
  // Becomes true only once the staging folder has been created, so the exit steps know whether
  // there is one of ours to remove.
  bool ownsStaging = false;
  // Called by hand on both returns and in the catch block. Staging is removed before the lock is
  // released, so another setup cannot start in between. A new early return inside the try block
  // must call it as well.
  auto exitSteps = [&] {
    removeStagingFolder(ownsStaging, staging);
    releaseSetupLock(std::move(lock), state_.preserveSetupLockOnExit());
  };
  try {
    state_.checkpoint();
    progress(progressOf(Phase::checking, "Checking this computer",
                        "Making sure Kestrane is ready to set up.", 0, 1, 0.01, true));
    state_.checkpoint();
    checkComputer();
    store.prepareResumableDownloads();
    // An already installed set ends the run here, before programs and disk space are checked, so a
    // finished installation still opens on a computer without curl or spare room.
    if (auto installed = installedModelSet(loaded_, supportRoot_, false)) {
      clearInterruptedSetup(supportRoot_);
      store.removeSavedDownloads();
      progress(progressOf(Phase::complete, "Kestrane is ready",
                          "Opening your private local assistant.", 1, 1, 1.0, false));
      exitSteps();
      return *installed;
    }
    clearInterruptedSetup(supportRoot_);
    state_.checkpoint();
    checkSystemPrograms(manifest);
    store.checkFreeDiskSpace(state_.options().availableDiskBytesProvider);

    // Staging and Sets share the support root, so the later rename or swap normally stays within
    // one file system, which it needs.
    const fs::path manifests = supportRoot_ / "Manifests";
    for (const fs::path& folder :
         {store.storeFolder(), supportRoot_ / "Models" / "Sets", staging, manifests}) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        throw KSInstallerError::fileSystem("Could not create setup directories: " + ec.message());
      }
      if (folder == staging) ownsStaging = true;
    }

    std::int64_t total = 0;
    // Counts the bytes to download, not the unpacked size, because the download steps measure
    // progress against it.
    for (const KSModelPayload& payload : manifest.payloads) total += payload.archiveSizeBytes;
    std::int64_t completed = 0;
    const int count = static_cast<int>(manifest.payloads.size());
    // Used once all downloads are done, so completed equals total and only the fraction still
    // moves. Steps that concern the whole set pass no index.
    auto stepReport = [&](Phase phase, std::string title, std::string detail, double fraction,
                          std::optional<int> index) {
      KSInstallerProgress report =
          progressOf(phase, std::move(title), std::move(detail), total, total, fraction, true);
      if (index) {
        report.payloadIndex = index;
        report.payloadCount = count;
      }
      progress(report);
    };

    // Counts from 1 because i is shown to the user as "file i of count"; the payload is therefore
    // at i - 1.
    for (int i = 1; i <= count; ++i) {
      const KSModelPayload& payload = manifest.payloads[i - 1];
      state_.checkpoint();
      fs::path archive = store.partialPath(payload);
      downloadPayload(state_, supportRoot_,
                      PayloadDownload{payload, archive, lock.get(), completed, total, i, count},
                      progress);
      // The full declared size can be added because downloadPayload returns only when the file has
      // exactly that size.
      completed += payload.archiveSizeBytes;
      KSInstallerProgress verifying = progressOf(
          Phase::verifyingDownload, "Checking the download",
          "Verifying setup file " + std::to_string(i) + " of " + std::to_string(count) + ".",
          completed, total, downloadFraction(completed, total), true);
      verifying.payloadIndex = i;
      verifying.payloadCount = count;
      progress(verifying);
      if (sha256OfInstallerFile(archive) != payload.archiveSHA256) {
        // The download step accepts a file of the right size without fetching it again, so a file
        // with a wrong hash has to go or every retry would fail on it.
        std::error_code ec;
        fs::remove(archive, ec);
        throw KSInstallerError::checksumMismatch(payload.id);
      }
    }

    for (int i = 0; i < count; ++i) {
      const KSModelPayload& payload = manifest.payloads[i];
      const double n = std::max(count, 1);
      state_.checkpoint();
      // With two payloads, unpacking reports 0.80 and 0.84 and validation 0.82 and 0.86, so the
      // bar moves forward at each step and stays below the 0.9 of syncing.
      stepReport(Phase::extracting, "Installing local assistant files",
                 "Unpacking setup file " + std::to_string(i + 1) + " of " + std::to_string(count) +
                     ". This can take a few minutes.",
                 clampFraction(0.8 + 0.08 * i / n), i + 1);
      fs::path archive = store.partialPath(payload);
      if (isGgufPayload(payload)) {
        placeVerifiedDownload(archive, payload, staging);
      } else {
        fs::path extract = staging / ("extract-" + payload.id);
        fs::create_directories(extract);
        extractArchive(state_, archive, payload, extract, lock.get());
        try {
          // The archive must unpack to an entry named "payload", which moves to the payload's own
          // folder name. Whatever else was unpacked is deleted with the extract folder, and a
          // missing entry is reported as an invalid archive.
          renameItemNoReplace(extract / "payload", staging / payload.directoryName);
          fs::remove_all(extract);
        } catch (const std::exception& error) {
          throw KSInstallerError::invalidArchive(payload.id, error.what());
        }
      }
      stepReport(Phase::validatingPayload, "Checking installed files",
                 "Verifying installed file " + std::to_string(i + 1) + " of " +
                     std::to_string(count) + ".",
                 clampFraction(0.8 + 0.08 * (i + 0.5) / n), i + 1);
      if (auto reason = validateInstalledPayload(staging / payload.directoryName, payload)) {
        throw KSInstallerError::invalidModel(payload.id, *reason);
      }
    }

    stepReport(Phase::syncing, "Securing installed files",
               "Saving the verified local assistant files safely.", 0.9, std::nullopt);
    // Must come before activation: the switch should not become visible while the files behind it
    // exist only in memory.
    prepareForActivation(staging);
    const fs::path setFolder = modelSetFolder(loaded_, supportRoot_);
    // No checkpoint follows, so a cancel no longer interrupts the run between the switch of
    // folders and the receipt.
    state_.beginActivation();
    stepReport(Phase::activating, "Activating Kestrane", "Finishing the local installation.", 0.95,
               std::nullopt);
    const auto& fault = state_.options().activationFault;
    activateModelSet(loaded_, staging, setFolder, manifests, fault);
    // From here activateModelSet's rollback no longer applies: if a later step throws, the new set
    // and receipt stay in place.
    if (fault) fault(KSActivationFaultPoint::beforeFinalValidation);
    stepReport(Phase::finalValidation, "Final verification",
               "Checking the completed installation before opening Kestrane.", 0.98, std::nullopt);
    // Looks the set up just as the start of a run does, so success means that the next run will
    // find it installed.
    std::optional<KSInstalledModels> installed = installedModelSet(loaded_, supportRoot_, false);
    if (!installed) {
      throw KSInstallerError::fileSystem("Installed files failed their final validation.");
    }
    // Kept until the final validation has passed, so a failure before this point can reuse the
    // verified downloads.
    store.removeSavedDownloads();
    progress(progressOf(Phase::complete, "Kestrane is ready",
                        "Opening your private local assistant.", total, total, 1.0, false));
    exitSteps();
    // Catches everything, including exceptions not derived from std::exception, and passes it on
    // unchanged.
    return *installed;
  } catch (...) {
    exitSteps();
    throw;
  }
}

std::unique_ptr<KSModelInstaller> makeAppInstaller(const KSLoadedManifest& loadedManifest,
                                                   const fs::path& supportRoot,
                                                   const fs::path& runtimeRoot,
                                                   const std::string& expectedRuntimeABI) {
  // Leaves out the options argument, so the default InstallerOptions apply.
  return std::make_unique<KSModelInstaller>(loadedManifest, supportRoot, runtimeRoot,
                                            expectedRuntimeABI);
}

}  // namespace kestrane
