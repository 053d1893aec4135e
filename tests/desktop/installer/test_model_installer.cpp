/*
 * Runs the whole installer against a local payload server and temporary folders, then judges it by
 * what is left on disk, by the progress reports and by the error. A test first calls publish,
 * which builds the archives, serves them and fills the shared manifest to match; only then can an
 * installer be run. The tests break one thing at a time: a served byte, a property of the
 * computer, a system program, a cancel, a fault or death during activation, a foreign file system.
 * Afterwards they look for the set, its receipt, the staging folder and the saved downloads.
 */
#include "desktop/installer/model_installer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/installer/archive_extraction.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/manifest_validation.h"
#include "desktop/installer/setup_diagnostics.h"
#include "tests/desktop/installer/model_folder_fixture.h"
#include "tests/desktop/installer/payload_server.h"
#include "tests/desktop/installer/zip_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using Phase = KSInstallerProgressPhase;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct children only, hidden ones included. A missing folder counts as 0, so a test can
// ask for nothing left over without knowing whether the folder was ever created.
size_t countItems(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// One of the tiny random-weight models the build writes into KESTRANE_FIXTURES.
fs::path fixtureModel(const std::string& name) {
  // Without the variable the path is merely relative, and the file check in publish reports it as
  // not found.
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  return fs::path(fixtures ? fixtures : "") / name / (name + ".gguf");
}

// Shared setup for the installer tests. The support folder is the only state that passes from one
// run to the next, because install builds a new installer for each run; a test that wants a first
// install has to clear the folder's contents itself.
class ModelInstallerTest : public ::testing::Test {
 protected:
  ModelInstallerTest() {
    fs::create_directories(runtime_.path());
    // A runnable file of this name is enough for the installer to accept the runtime folder;
    // ComputerChecks shows that an empty folder is refused as incomplete.
    std::ofstream(runtime_ / "KestraneBackend") << "#!/bin/sh\n";
    ::chmod((runtime_ / "KestraneBackend").c_str(), 0755);
  }

  // Payload folders served as zips or as the .gguf itself: metadata-only GGUF models, or the
  // tiny random-weight models the build writes (`fixtures`).
  void publish(bool gguf, bool fixtures = false) {
    // Each format has its own work folder and its own archive suffix, so one test can publish both
    // and the server offers /target.zip beside /target.gguf.
    const fs::path work = work_ / (gguf ? "gguf" : "zip");
    for (const std::string role : {"target", "drafter"}) {
      fs::path folder = work / role / role;
      KSModelPayload payload;
      if (fixtures) {
        const fs::path model =
            fixtureModel(role == "target" ? "gemma4-tiny" : "gemma4-tiny-assistant");
        // A failed ASSERT only leaves publish, not the test that called it, so a caller that uses
        // the fixtures has to look at HasFatalFailure afterwards.
        ASSERT_TRUE(fs::is_regular_file(model)) << model << ": build the kestrane_fixtures target";
        fs::create_directories(folder);
        fs::copy_file(model, folder / model.filename());
        if (!gguf) testing::writeText(folder / "README.md", role + " notes\n");
        payload = testing::describeFolder(folder, role, {model.filename().string()});
      } else {
        payload = testing::makePayloadFolder(folder, role);
        // A gguf payload is a single file, so the notes go and the folder is described again; the
        // old description would still list README.md.
        if (gguf) {
          fs::remove(folder / "README.md");
          payload = testing::describeFolder(folder, role, {"model.gguf"});
        }
      }
      fs::path archive = work / (role + (gguf ? ".gguf" : ".zip"));
      if (gguf) {
        // The folder holds exactly one file at this point, which makes the first entry the model.
        fs::copy_file(folder / payload.installedFiles.front().path, archive);
        payload.archiveFormat = "gguf";
      } else {
        testing::ZipLayout layout;
        for (const auto& file : payload.installedFiles) {
          // Inside the zip the files sit under a top folder named payload. That level does not
          // appear in the installed set, where a file is found at the payload's directoryName
          // followed by its own path.
          layout.files["payload/" + file.path] = readFile(folder / file.path);
        }
        ASSERT_EQ(testing::makeZip(work / role, archive, layout), "");
      }
      std::string body = readFile(archive);
      // Size and hash are taken from the finished archive, so the manifest describes exactly the
      // bytes served. A test that wants a bad download replaces the served body afterwards and
      // leaves the manifest alone.
      payload.archiveSizeBytes = static_cast<std::int64_t>(body.size());
      payload.archiveSHA256 = sha256OfInstallerFile(archive);
      payload.url = server_.url("/" + archive.filename().string());
      server_.put("/" + archive.filename().string(), body);
      // Appends, in the order target then drafter. Tests rely on payloads[0] being the target, and
      // a test that publishes a second time must reset manifest_ first or it would end up with
      // four payloads.
      manifest_.payloads.push_back(payload);
    }
    manifest_.schemaVersion = 2;
    manifest_.manifestID = "kestrane-test-1";
    manifest_.authentication = "app-bundle-code-signature";
    manifest_.channel = "beta";
    manifest_.appVersion = "1.2.3";
    manifest_.runtimeABI = "test-abi-v1";
    // On this platform the field holds the lowest accepted GNU C Library version: ComputerChecks
    // reports 2.35 and is told that 2.36 is required.
    manifest_.minimumMacOS = "2.36";
    manifest_.architecture = buildArchitecture();
    manifest_.minimumMemoryBytes = 1;
    // A fixed margin plus room for every archive and its unpacked files together. Two payloads of
    // 300 bytes packed and 400 unpacked would need 1000000 + 2 * 700 = 1001400 bytes.
    manifest_.minimumFreeSpaceBytes = 1000000;
    for (const auto& p : manifest_.payloads) {
      manifest_.minimumFreeSpaceBytes += p.archiveSizeBytes + p.installedSizeBytes;
    }
    manifest_.modelSetID = "gemma4-test-set";
    validateManifest(manifest_, "1.2.3", "test-abi-v1");
  }

  // Returns a new object on each call, so a test can alter its copy without touching later runs.
  // The retry delay is zero to keep a failing download from slowing the test down.
  InstallerOptions options() {
    InstallerOptions o;
    o.curlAdditionalArguments = server_.curlArguments();
    o.downloadRetryDelay = std::chrono::milliseconds(0);
    return o;
  }

  KSInstalledModels install(InstallerOptions o) {
    // Reports of an earlier run go first, so phases and report speak about the latest call only,
    // even when that call throws.
    reports_.clear();
    // The text of 64 letters has to stay the same as in loaded(), because the checks look up the
    // set and its receipt through loaded().
    KSModelInstaller installer(KSLoadedManifest{manifest_, std::string(64, 'f')}, support_.path(),
                               runtime_.path(), "test-abi-v1", std::move(o));
    return installer.install([this](const KSInstallerProgress& p) { reports_.push_back(p); });
  }

  // For runs that must fail. Only installer errors are caught; another exception leaves the helper
  // and fails the test. If the run succeeds, the failure is recorded and the cancelled error
  // merely fills the return value.
  KSInstallerError installError(InstallerOptions o) {
    try {
      install(std::move(o));
    } catch (const KSInstallerError& error) {
      return error;
    }
    ADD_FAILURE() << "installed";
    return KSInstallerError::cancelled();
  }

  // Phases in order, runs of downloading reports counted once.
  std::vector<Phase> phases() const {
    std::vector<Phase> seen;
    for (const auto& r : reports_) {
      // Only neighbouring downloading reports are merged: checking, downloading, downloading,
      // verifyingDownload, downloading becomes checking, downloading, verifyingDownload,
      // downloading. A repeated report of another phase stays in the list, so an unexpected
      // duplicate is noticed.
      if (seen.empty() || seen.back() != r.phase || r.phase != Phase::downloading) {
        seen.push_back(r.phase);
      }
    }
    return seen;
  }

  const KSInstallerProgress& report(Phase phase, int occurrence = 0) const {
    for (const auto& r : reports_) {
      // The count drops only on reports of the wanted phase, since the right side is evaluated
      // after a match. With occurrence 1 the first match compares 1 with 0 and leaves 0, and the
      // second match is returned. The reference points into reports_ and ends with the next
      // install.
      if (r.phase == phase && occurrence-- == 0) return r;
    }
    throw std::runtime_error("no such report");
  }

  KSLoadedManifest loaded() const { return KSLoadedManifest{manifest_, std::string(64, 'f')}; }
  fs::path sets() const { return support_ / "Models" / "Sets"; }
  fs::path receipt() const { return support_ / "Manifests" / "installed-models.json"; }

  // An activation that did not finish: the damaged earlier set and its receipt stay on a
  // reinstall; on a first install neither exists.
  void expectEarlierStateKept(const fs::path& set, bool reinstall,
                              const std::string& previousReceipt) {
    if (reinstall) {
      // The tests append this word to the notes of the installed target. A newly unpacked
      // README.md does not have it, so finding it proves that the old folder is still in place.
      EXPECT_NE(readFile(set / "target" / "README.md").find("damaged"), std::string::npos);
      EXPECT_EQ(readFile(receipt()), previousReceipt);
    } else {
      EXPECT_FALSE(fs::exists(set));
      EXPECT_FALSE(fs::exists(receipt()));
    }
  }

  // The state after a successful run: one folder in Sets, a receipt that matches the manifest, and
  // a lookup that returns the same models. Saved downloads and staging must both be empty, unlike
  // after a cancelled or faulted run, which keeps the downloads.
  void expectInstalledCleanly(const KSInstalledModels& models) {
    EXPECT_EQ(countItems(sets()), 1u);
    EXPECT_EQ(models.target, modelSetFolder(loaded(), support_.path()) / "target");
    EXPECT_EQ(models.draftKind, "mtp");
    EXPECT_TRUE(
        receiptMatches(loaded(), modelSetFolder(loaded(), support_.path()), support_.path()));
    EXPECT_EQ(countItems(support_ / "Downloads" / ".payloads-v1"), 0u);
    EXPECT_EQ(countItems(support_ / "Models" / ".staging"), 0u);
    EXPECT_EQ(installedModelSet(loaded(), support_.path(), false), models);
  }

  testing::PayloadServer server_;
  testing::TempDir support_;
  testing::TempDir runtime_;
  testing::TempDir work_;
  // Filled by publish and read by install and loaded at the moment of the call, so a change made
  // between two runs affects the second one.
  KSInstallerManifest manifest_;
  std::vector<KSInstallerProgress> reports_;
};

// The tiny models, served as zips and as .gguf files, through every step to an activated
// set that the next run finds at once.
TEST_F(ModelInstallerTest, InstallsTheTinyModelsAndFindsThemTheNextTime) {
  if (!std::getenv("KESTRANE_FIXTURES")) GTEST_SKIP() << "KESTRANE_FIXTURES is not set";
  for (bool gguf : {false, true}) {
    SCOPED_TRACE(gguf ? "gguf payloads" : "zip payloads");
    // The second format starts from an empty manifest and an empty support folder; otherwise
    // publish would add to the old payloads and the set of the first pass would still be there.
    manifest_ = KSInstallerManifest{};
    for (const auto& entry : fs::directory_iterator(support_.path())) fs::remove_all(entry);
    publish(gguf, true);
    if (HasFatalFailure()) return;
    KSInstalledModels models = install(options());
    // Both archives are downloaded and verified before either is unpacked, and each payload is
    // validated right after its own extraction. Syncing and activation follow once, for the set as
    // a whole.
    const std::vector<Phase> expected{
        Phase::checking,          Phase::downloading,       Phase::verifyingDownload,
        Phase::downloading,       Phase::verifyingDownload, Phase::extracting,
        Phase::validatingPayload, Phase::extracting,        Phase::validatingPayload,
        Phase::syncing,           Phase::activating,        Phase::finalValidation,
        Phase::complete};
    EXPECT_EQ(phases(), expected);
    const std::int64_t total =
        manifest_.payloads[0].archiveSizeBytes + manifest_.payloads[1].archiveSizeBytes;
    struct Fixed {
      Phase phase;
      int occurrence;
      const char* title;
      std::string detail;
      double fraction;
    };
    // Downloads fill the bar from 0.05 to 0.75 in proportion to bytes. If the first archive were
    // 300 of 400 bytes, its check would be reported at 0.05 + 0.7 * 0.75 = 0.575; after the second
    // archive the value is 0.75.
    const double half = 0.05 + 0.7 * manifest_.payloads[0].archiveSizeBytes / double(total);
    const Fixed fixed[] = {
        {Phase::checking, 0, "Checking this computer", "Making sure Kestrane is ready to set up.",
         0.01},
        {Phase::verifyingDownload, 0, "Checking the download", "Verifying setup file 1 of 2.",
         half},
        {Phase::verifyingDownload, 1, "Checking the download", "Verifying setup file 2 of 2.",
         0.75},
        {Phase::extracting, 0, "Installing local assistant files",
         "Unpacking setup file 1 of 2. This can take a few minutes.", 0.8},
        {Phase::validatingPayload, 0, "Checking installed files",
         "Verifying installed file 1 of 2.", 0.82},
        {Phase::extracting, 1, "Installing local assistant files",
         "Unpacking setup file 2 of 2. This can take a few minutes.", 0.84},
        {Phase::validatingPayload, 1, "Checking installed files",
         "Verifying installed file 2 of 2.", 0.86},
        {Phase::syncing, 0, "Securing installed files",
         "Saving the verified local assistant files safely.", 0.9},
        {Phase::activating, 0, "Activating Kestrane", "Finishing the local installation.", 0.95},
        {Phase::finalValidation, 0, "Final verification",
         "Checking the completed installation before opening Kestrane.", 0.98},
        {Phase::complete, 0, "Kestrane is ready", "Opening your private local assistant.", 1.0},
    };
    for (const Fixed& f : fixed) {
      const KSInstallerProgress& r = report(f.phase, f.occurrence);
      EXPECT_EQ(r.title, f.title);
      EXPECT_EQ(r.detail, f.detail);
      EXPECT_NEAR(r.fraction, f.fraction, 1e-9) << f.detail;
    }
    // Downloading reports count up through the two files and never go back.
    double fraction = 0;
    for (const auto& r : reports_) {
      if (r.phase != Phase::downloading) continue;
      EXPECT_EQ(r.title, "Setting up Kestrane");
      // The total is that of both archives, not of the current file, so the bar runs once across
      // the set.
      EXPECT_EQ(r.totalBytes, total);
      EXPECT_GE(r.fraction, fraction) << r.detail;
      fraction = r.fraction;
    }
    EXPECT_EQ(report(Phase::complete).completedBytes, total);
    expectInstalledCleanly(models);
    for (const KSModelPayload& payload : manifest_.payloads) {
      for (const KSInstalledFile& file : payload.installedFiles) {
        EXPECT_EQ(fs::file_size(modelSetFolder(loaded(), support_.path()) / payload.directoryName /
                                file.path),
                  static_cast<std::uintmax_t>(file.sizeBytes));
      }
    }

    // The second run finds the set in place and sends just the first and the last report. Nothing
    // is downloaded, so its completed and total bytes are both 1 and the progress still reads as
    // full.
    EXPECT_EQ(install(options()), models);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].phase, Phase::checking);
    EXPECT_EQ(reports_[1].phase, Phase::complete);
    EXPECT_EQ(reports_[1].completedBytes, 1);
    EXPECT_EQ(reports_[1].totalBytes, 1);
  }
}

TEST_F(ModelInstallerTest, AFlippedByteIsNeverInstalled) {
  publish(false);
  std::string body = readFile(work_ / "zip" / "target.zip");
  // Flipping the lowest bit is certain to change the byte and keeps the length, so the size still
  // agrees with the manifest and only the hash can expose the change.
  body[body.size() / 2] ^= 1;
  server_.put("/target.zip", body);
  KSInstallerError error = installError(options());
  EXPECT_EQ(error.kind(), KSInstallerError::Kind::checksumMismatch);
  EXPECT_EQ(error.text(), manifest_.payloads[0].id);
  // The partial file has to go as well: left behind, the bad bytes would be waiting for the next
  // run.
  EXPECT_FALSE(fs::exists(support_ / "Downloads" / ".payloads-v1" /
                          partialDownloadName(manifest_.payloads[0])));
  EXPECT_EQ(countItems(sets()), 0u);
  EXPECT_FALSE(fs::exists(receipt()));
  EXPECT_EQ(countItems(support_ / "Models" / ".staging"), 0u);
}

TEST_F(ModelInstallerTest, ComputerChecks) {
  publish(false);
  struct Case {
    const char* name;
    std::function<void(InstallerOptions&)> change;
    std::string description;
  };
  const Case cases[] = {
      {"no compute device",
       [](InstallerOptions& o) { o.computeDeviceProvider = [] { return false; }; },
       "This computer cannot start Kestrane's local assistant."},
      {"an older C library",
       [](InstallerOptions& o) { o.systemVersionProvider = [] { return "2.35"; }; },
       "This version of Kestrane requires GNU C Library 2.36 or newer."},
      {"too little memory",
       [](InstallerOptions& o) { o.physicalMemoryBytesProvider = [] { return std::int64_t{0}; }; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerOptions o = options();
    c.change(o);
    // An empty description marks the case that must install.
    if (c.description.empty()) {
      // An unreadable memory figure (0) passes the check.
      EXPECT_NO_THROW(install(o));
      continue;
    }
    KSInstallerError error = installError(o);
    EXPECT_EQ(error.description(), c.description);
    EXPECT_EQ(reports_.size(), 1u);  // checking only
  }
  manifest_.minimumMemoryBytes = 1000;
  InstallerOptions o = options();
  // One byte below the limit. The case before has left an installed set on disk, and the run is
  // refused all the same.
  o.physicalMemoryBytesProvider = [] { return std::int64_t{999}; };
  EXPECT_EQ(installError(o).description(),
            "Insufficient memory. Required 1000 bytes; found 999 bytes.");

  // The runtime the installer was made for, and the bundle's runtime folder.
  const std::size_t requests = server_.requests().size();
  testing::TempDir emptyRuntime;
  struct Setting {
    fs::path runtime;
    std::string abi;
    std::string description;
  };
  // Each setting is wrong in one way only: a good runtime folder with another ABI, then the right
  // ABI with an empty folder.
  const Setting settings[] = {
      {runtime_.path(), "test-abi-v2",
       "Invalid installer manifest: runtime ABI changed after manifest validation"},
      {emptyRuntime.path(), "test-abi-v1",
       "Bundled Kestrane runtime is incomplete at " + emptyRuntime.path().string() + "."},
  };
  for (const Setting& setting : settings) {
    KSModelInstaller installer(loaded(), support_.path(), setting.runtime, setting.abi, options());
    try {
      installer.install([](const KSInstallerProgress&) {});
      ADD_FAILURE() << "installed";
    } catch (const KSInstallerError& error) {
      EXPECT_EQ(error.description(), setting.description);
    }
  }
  EXPECT_EQ(server_.requests().size(), requests);
}

// A system program the setup runs is missing (a file that cannot be run is bound over it):
// setup stops before the free-space check and any download, naming the program and its
// Debian package, and the diagnostics record names it too. unzip is needed for zips only.
TEST_F(ModelInstallerTest, AMissingSystemProgramIsNamedBeforeAnyDownload) {
  publish(false);
  const KSInstallerManifest zips = manifest_;
  // publish appends, so the zip manifest is copied away and the shared one emptied before the gguf
  // payloads are published.
  manifest_ = KSInstallerManifest{};
  publish(true);
  const KSInstallerManifest ggufs = manifest_;
  const fs::path notAProgram = work_ / "not-a-program";
  // The file exists and looks like a script but has no execute permission, so a check for mere
  // existence would accept it.
  std::ofstream(notAProgram) << "#!/bin/sh\n";
  ::chmod(notAProgram.c_str(), 0644);
  struct Case {
    const char* program;
    // Null means that the program is not needed for these payloads, and the run must get past the
    // program check.
    const char* package;
    bool gguf;
  };
  const Case cases[] = {
      {"/usr/bin/curl", "curl", false},  {"/usr/bin/unzip", "unzip", false},
      {"/usr/bin/unzip", nullptr, true}, {"/bin/sh", "dash", true},
      {"/bin/kill", "procps", false},    {"/bin/sleep", "coreutils", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.gguf ? " with gguf payloads" : " with zips"));
    manifest_ = c.gguf ? ggufs : zips;
    InstallerOptions o = options();
    // One free byte makes the later disk check fail. That shows the order of the checks: a missing
    // program is named instead of the lack of space, and no case reaches a download.
    o.availableDiskBytesProvider = [](const fs::path&) { return std::int64_t{1}; };
    // The replacement is bound over the program inside private mounts, so the rest of the system
    // keeps its own curl, unzip and shell.
    auto result = testing::runInPrivateMounts([&]() -> std::string {
      if (std::string refused = testing::bindOver(notAProgram, c.program, false); !refused.empty())
        return refused;
      try {
        install(o);
        return "installed";
      } catch (const KSInstallerError& error) {
        const KSSetupDiagnosticRecord record =
            KSSetupDiagnosticsStore(support_.path())
                .recordFailure(error, "checking", loaded(), "1.2.3", "1", "org.kestrane.Kestrane");
        // Three parts joined by a bar: the message for the user, the recorded kind and the
        // recorded message. The first and the last must be the same text.
        return error.userFacingMessage() + "|" + record.errorKind + "|" + record.errorMessage;
      }
    });
    if (result.skipped) GTEST_SKIP() << result.text;
    if (!c.package) {
      // Past the program check: the free-space check comes next.
      EXPECT_NE(result.text.find("|insufficient_disk|"), std::string::npos) << result.text;
      continue;
    }
    const std::string name = fs::path(c.program).filename().string();
    const std::string message = "Kestrane needs the program " + name + " (" + c.program +
                                ") to set up, but it is missing or cannot be run. Install the "
                                "Debian package \"" +
                                c.package + "\", then try again.";
    EXPECT_EQ(result.text, message + "|incompatible_mac|" + message);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelInstallerTest, ACancelAfterActivationStartedChangesNothing) {
  publish(false);
  KSModelInstaller installer(loaded(), support_.path(), runtime_.path(), "test-abi-v1", options());
  KSInstalledModels models = installer.install([&](const KSInstallerProgress& p) {
    // A cancel requested from inside this report comes too late: install must return the models as
    // if nobody had asked, rather than stop halfway through the switch.
    if (p.phase == Phase::activating) installer.cancel();
  });
  expectInstalledCleanly(models);
}

TEST_F(ModelInstallerTest, ACancelBeforeActivationKeepsTheDownloads) {
  publish(false);
  KSModelInstaller installer(loaded(), support_.path(), runtime_.path(), "test-abi-v1", options());
  try {
    installer.install([&](const KSInstallerProgress& p) {
      // Extraction starts after both archives have been verified, which is why two saved downloads
      // are expected below while staging and Sets are empty.
      if (p.phase == Phase::extracting) installer.cancel();
    });
    FAIL() << "installed";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::cancelled);
  }
  EXPECT_EQ(countItems(support_ / "Downloads" / ".payloads-v1"), 2u);
  EXPECT_EQ(countItems(support_ / "Models" / ".staging"), 0u);
  EXPECT_EQ(countItems(sets()), 0u);
}

// Waits until `file` exists, woken by changes in its folder; false after PATIENCE.
bool waitForFile(const fs::path& file) {
  // The folder is watched because the file does not exist yet. The watch is set before the first
  // look, so a file created in between is either seen by exists or leaves an event waiting.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    pollfd event{watch, POLLIN, 0};
    // Waits at most one second at a time, so the deadline is looked at again even when no event
    // comes.
    if (::poll(&event, 1, 1000) > 0) {
      // The events are read only to empty the queue; with them left in it, poll would return at
      // once on every turn.
      char events[4096];
      (void)!::read(watch, events, sizeof events);
    }
  }
  ::close(watch);
  // Looks once more, so a file that arrived just as the time ran out still counts.
  return fs::exists(file);
}

// unzip is stopped mid-extraction (a stand-in that lists with the real unzip, then stays
// until it is stopped): the run ends as cancelled, not as a bad archive, and the stand-in
// is gone.
TEST_F(ModelInstallerTest, ACancelWhileUnzipRunsEndsAsCancelled) {
  publish(false);
  const fs::path realUnzip = work_ / "real-unzip";
  fs::copy_file(UNZIP_PROGRAM.path, realUnzip);
  const fs::path marker = work_ / "extracting";
  const fs::path standIn = work_ / "unzip";
  // Called with -Z1 the script hands over to the real unzip. Otherwise it writes its process
  // number to a temporary name and renames it, so the marker is complete as soon as it is visible.
  // The final exec keeps the process number, so the number in the marker is that of the running
  // sleep.
  std::ofstream(standIn) << "#!/bin/sh\nif [ \"$1\" = -Z1 ]; then exec " << realUnzip.string()
                         << " \"$@\"; fi\necho $$ >" << marker.string() << ".new && mv "
                         << marker.string() << ".new " << marker.string()
                         << "\nexec /bin/sleep 600\n";
  ::chmod(standIn.c_str(), 0755);
  auto result = testing::runInPrivateMounts([&]() -> std::string {
    if (std::string refused = testing::bindOver(standIn, UNZIP_PROGRAM.path, false);
        !refused.empty())
      return refused;
    KSModelInstaller installer(loaded(), support_.path(), runtime_.path(), "test-abi-v1",
                               options());
    std::thread canceller([&] {
      waitForFile(marker);
      installer.cancel();
    });
    std::string outcome = "installed";
    try {
      installer.install([](const KSInstallerProgress&) {});
    } catch (const KSInstallerError& error) {
      outcome = error.diagnosticKind();
    }
    canceller.join();
    // A missing or empty marker reads as 0, which the next line reports as unzip not having run;
    // it must not reach kill, where 0 means the caller's own process group.
    const pid_t unzip = std::atoi(readFile(marker).c_str());
    if (unzip <= 0) outcome += "; unzip never ran";
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not waited for still exists in this sense, so the installer must have collected it
    // too.
    if (unzip > 0 && ::kill(unzip, 0) == 0) outcome += "; unzip still runs";
    if (countItems(support_ / "Models" / ".staging") != 0) outcome += "; staging left";
    if (countItems(support_ / "Downloads" / ".payloads-v1") != 2) outcome += "; downloads gone";
    return outcome;
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "cancelled");
}

// Each fault point, on a first install and over a damaged earlier set: the old set and
// receipt, or the new ones, never a mix.
TEST_F(ModelInstallerTest, ActivationFaultsLeaveTheOldSetOrTheNew) {
  publish(false);
  const KSActivationFaultPoint points[] = {
      KSActivationFaultPoint::beforeReplacement, KSActivationFaultPoint::afterReplacement,
      KSActivationFaultPoint::afterReceiptCommit, KSActivationFaultPoint::beforeFinalValidation};
  for (bool reinstall : {false, true}) {
    for (KSActivationFaultPoint point : points) {
      SCOPED_TRACE(std::to_string(static_cast<int>(point)) + (reinstall ? " reinstall" : " first"));
      // Downloads is left alone, so a round can begin with the archives that the round before it
      // saved.
      fs::remove_all(support_.path() / "Models");
      fs::remove_all(support_.path() / "Manifests");
      fs::path set = modelSetFolder(loaded(), support_.path());
      std::string previousReceipt;
      if (reinstall) {
        install(options());
        // The added text changes the file, so the set no longer agrees with the manifest and the
        // next install really replaces it instead of returning at once as it does for an intact
        // set.
        std::ofstream(set / "target" / "README.md", std::ios::app) << "damaged";
        previousReceipt = readFile(receipt());
      }
      InstallerOptions o = options();
      o.activationFault = [point](KSActivationFaultPoint at) {
        // A plain runtime_error can be told from the installer's own errors, and it must come out
        // of install unchanged.
        if (at == point) throw std::runtime_error("injected fault");
      };
      EXPECT_THROW(install(o), std::runtime_error);
      EXPECT_EQ(countItems(support_ / "Models" / ".staging"), 0u);
      // The saved downloads stay for the next run.
      EXPECT_EQ(countItems(support_ / "Downloads" / ".payloads-v1"), 2u);
      // At this last point the new set and its receipt are kept although install throws. A fault
      // at the three earlier points is undone, also when the folders have already been exchanged.
      if (point == KSActivationFaultPoint::beforeFinalValidation) {
        EXPECT_TRUE(installedModelSet(loaded(), support_.path(), false).has_value());
        continue;
      }
      expectEarlierStateKept(set, reinstall, previousReceipt);
      EXPECT_FALSE(installedModelSet(loaded(), support_.path(), false).has_value());
    }
  }
}

// The app dies at each fault point (no rollback, no exit steps): a fresh look finds the old
// set or the new one, never a mix, and the next run takes the lock and ends clean.
TEST_F(ModelInstallerTest, AnAppThatDiesDuringActivationLeavesTheOldSetOrTheNew) {
  publish(false);
  struct Case {
    KSActivationFaultPoint point;
    bool newSet;  // whether the new set is the one found afterwards
  };
  // Unlike the thrown faults above, a death gives no chance to undo anything, so afterReplacement
  // already counts as the new set here.
  const Case cases[] = {
      {KSActivationFaultPoint::beforeReplacement, false},
      {KSActivationFaultPoint::afterReplacement, true},
      {KSActivationFaultPoint::afterReceiptCommit, true},
      {KSActivationFaultPoint::beforeFinalValidation, true},
  };
  // Differs from the child's other exit code, 1, so the parent can tell a death at the chosen
  // point from a run that finished or threw.
  constexpr int DIED = 77;
  const fs::path set = modelSetFolder(loaded(), support_.path());
  for (bool reinstall : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.point)) +
                   (reinstall ? " reinstall" : " first"));
      fs::remove_all(support_.path() / "Models");
      fs::remove_all(support_.path() / "Manifests");
      std::string previousReceipt;
      if (reinstall) {
        install(options());
        std::ofstream(set / "target" / "README.md", std::ios::app) << "damaged";
        previousReceipt = readFile(receipt());
      }
      // The child gets its own copy of the fixture, but the folders on disk are shared. It leaves
      // only through _exit, which runs no destructors, so it cannot remove the temporary folders
      // the parent still uses.
      const pid_t app = ::fork();
      if (app == 0) {
        InstallerOptions o = options();
        o.activationFault = [&c](KSActivationFaultPoint at) {
          if (at == c.point) ::_exit(DIED);
        };
        try {
          install(o);
        } catch (...) {
        }
        ::_exit(1);
      }
      ASSERT_GT(app, 0);
      int status = 0;
      // The child must be gone before the lookup below, so that the state examined is final and
      // its lock is released.
      ASSERT_EQ(::waitpid(app, &status, 0), app);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DIED) << status;

      std::optional<KSInstalledModels> found = installedModelSet(loaded(), support_.path(), false);
      if (c.newSet) {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->target, set / "target");
        EXPECT_EQ(readFile(set / "target" / "README.md").find("damaged"), std::string::npos);
        // The receipt has to match for every point in this branch, including afterReplacement; it
        // is read after the lookup above.
        EXPECT_TRUE(receiptMatches(loaded(), set, support_.path()));
      } else {
        EXPECT_FALSE(found.has_value());
        expectEarlierStateKept(set, reinstall, previousReceipt);
      }
      // The dead child had no chance to tidy up, so this run has to clear the staging folder and
      // the saved downloads that expectInstalledCleanly wants empty.
      expectInstalledCleanly(install(options()));
    }
  }
}

// Sets on a file system of its own: a reinstall stops at the swap, the previous set and
// receipt stay as they were, the staging folder goes and the saved downloads stay.
TEST_F(ModelInstallerTest, AReinstallOntoSetsOnAnotherVolumeChangesNothing) {
  publish(false);
  const fs::path set = modelSetFolder(loaded(), support_.path());
  install(options());
  std::ofstream(set / "target" / "README.md", std::ios::app) << "damaged";
  const fs::path previous = work_ / "previous-set";
  // The damaged set is moved aside because the mount will hide the real Sets folder; the callback
  // copies it back onto the new file system.
  fs::rename(set, previous);
  const std::string previousReceipt = readFile(receipt());
  auto result = testing::runWithPrivateTmpfs({sets()}, 4 << 20, [&]() -> std::string {
    fs::copy(previous, set, fs::copy_options::recursive);
    std::string outcome = "installed";
    try {
      install(options());
    } catch (const KSInstallerError& error) {
      outcome = error.description();
    }
    if (readFile(set / "target" / "README.md").find("damaged") == std::string::npos) {
      outcome += "; the previous set changed";
    }
    // Only the previous set may be there: a second folder would be a new set left half placed.
    if (countItems(sets()) != 1) outcome += "; another folder in Sets";
    if (readFile(receipt()) != previousReceipt) outcome += "; the receipt changed";
    if (countItems(support_ / "Models" / ".staging") != 0) outcome += "; staging left";
    if (countItems(support_ / "Downloads" / ".payloads-v1") != 2) outcome += "; downloads gone";
    return outcome;
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  // Each broken expectation inside the callback adds a note to the outcome, so this one comparison
  // covers the error text and the state on disk.
  EXPECT_EQ(result.text,
            "Could not atomically replace downloaded files: Model-set replacement paths are unsafe "
            "or cross-volume.");
}

// Guards against test settings reaching the app: the retry delay is 2000 ms instead of the 0 used
// here, no extra curl arguments are passed, and an unset function converts to false.
TEST_F(ModelInstallerTest, TheAppsInstallerHasTheDefaultOptions) {
  publish(false);
  auto installer = makeAppInstaller(loaded(), support_.path(), runtime_.path(), "test-abi-v1");
  const InstallerOptions& o = installer->options();
  EXPECT_TRUE(o.curlAdditionalArguments.empty());
  EXPECT_EQ(o.downloadRetryDelay, std::chrono::milliseconds(2000));
  EXPECT_FALSE(o.activationFault);
  EXPECT_FALSE(o.availableDiskBytesProvider);
  EXPECT_FALSE(o.physicalMemoryBytesProvider);
  EXPECT_FALSE(o.computeDeviceProvider);
  EXPECT_FALSE(o.systemVersionProvider);
}

}  // namespace
}  // namespace kestrane
