/*
 * Takes the desktop app from launch to shutdown. A start-up run on a worker thread prepares the
 * folders, checks the bundle and the manifest, then either offers model setup or launches the
 * backend and polls it until it proves its identity. The owned backend, the manifest and the
 * active models change on the main thread, so workers reach them through onMain and post their
 * screens without waiting. The location is classified before startAfterLaunch chooses between
 * start-up and the relocation prompt. That prompt also builds the validator which the later move
 * and open actions need.
 */
#include "desktop/app/app_controller.h"

#include <glib.h>
#include <unistd.h>

#include <numeric>

#include "desktop/app/app_relocator.h"
#include "desktop/app/backend_launch.h"
#include "desktop/app/failure_text.h"
#include "desktop/app/health_check.h"
#include "desktop/app/support_folders.h"
#include "desktop/platform/byte_count.h"
#include "desktop/platform/runtime_folder.h"

namespace kestrane {

namespace fs = std::filesystem;

// The order of these reads matters: dataHome is derived from the environment and the home folder,
// and desktopEntries from dataHome.
AppPaths AppPaths::forCurrentProcess() {
  AppPaths paths;
  paths.bundle = mainBundle();
  paths.environment = process_environment();
  paths.home = fs::path(g_get_home_dir());
  paths.dataHome = userDataFolder(paths.environment, paths.home);
  paths.tmpDir = fs::path(g_get_tmp_dir());
  paths.downloads = userDownloadsFolder(paths.home);
  paths.applicationsFolder = paths.home / ".local" / "lib" / "kestrane";
  paths.desktopEntries = paths.dataHome / "applications";
  paths.osMajorVersion = 0;
  paths.ownPid = ::getpid();
  return paths;
}

// The services are references, so the objects behind them must outlive this controller and its
// workers.
AppController::AppController(AppServices services, AppPaths paths,
                             std::chrono::milliseconds readinessLimit, BackendPorts ports,
                             std::chrono::milliseconds terminationGrace)
    : services_(std::move(services)),
      paths_(std::move(paths)),
      readinessLimit_(readinessLimit),
      ports_(ports),
      terminationGrace_(terminationGrace),
      desktopServerToken_(makeSessionToken()) {}

AppController::~AppController() { workers_.joinAll(); }

void AppController::spawnWorker(std::function<void()> work) { workers_.start(std::move(work)); }

// On the main thread the work runs in place, because waiting there for the loop to run it would be
// waiting for itself. Callers capture their locals by reference, which holds because the call
// waits for the work. A caller that ignores a false answer goes on with its locals unchanged.
bool AppController::onMain(const std::function<void()>& work) {
  if (services_.mainThread.isMainThread()) {
    work();
    return true;
  }
  return services_.mainThread.runSync(work);
}

// Both the main thread and workers may ask, so call_once lets one caller resolve the folder while
// the others wait. If resolving throws, the flag stays unset and the next call tries again.
fs::path AppController::supportRoot() {
  std::call_once(supportOnce_, [this] { supportRoot_ = resolveSupportRoot(paths_.dataHome); });
  return supportRoot_;
}

fs::path AppController::runtimeRoot() {
  std::call_once(runtimeOnce_, [this] { runtimeRoot_ = defaultRuntimeRoot(paths_.bundle); });
  return runtimeRoot_;
}

fs::path AppController::desktopLog() { return desktopLogPath(supportRoot()); }

std::string AppController::resolveRuntimeABI() const {
  return kestrane::resolveRuntimeABI(paths_.bundle, paths_.environment);
}

// ---- launch ----

AppLocation AppController::classifyLocation() {
  location_ = classifyRunningAppLocation(paths_.bundle.url, paths_.downloads);
  return location_;
}

// location_ starts as elsewhere, so without a prior classifyLocation this would go straight to
// start-up.
void AppController::startAfterLaunch() {
  if (location_ == AppLocation::elsewhere) {
    beginStartup();
  } else {
    presentRelocationPrompt();
  }
}

// The launch screen is posted before the worker exists, so it is queued ahead of whatever screen
// that run posts.
void AppController::beginStartup() {
  services_.mainThread.post([this] { services_.screens.showLaunchScreenIfNeeded(); });
  spawnWorker([this] { runStartupSequence(); });
}

void AppController::retryStartup() {
  stopBackend(nullptr);
  beginStartup();
}

void AppController::setModelInstaller(std::shared_ptr<KSModelInstaller> installer) {
  modelInstaller_ = std::move(installer);
}

void AppController::applicationWillTerminate() {
  // Before activation this cancels the setup; in every case it closes the running helper's
  // liveness pipe, so the helper's supervisor ends its tool.
  if (modelInstaller_) modelInstaller_->cancel();
  stopBackend(nullptr);
}

// The fields are moved out in one step on the main thread, so two callers cannot both take the
// same backend, while the termination runs on the caller's thread. If a retry has already replaced
// the backend a worker was waiting for, the new one stays in place and only the worker's
// `expected` process is ended.
void AppController::stopBackend(const std::shared_ptr<BackendProcess>& expected) {
  std::optional<TakenBackend> taken;
  const bool ran = onMain([&] {
    if (ownsServer_ && serverProcess_ && (!expected || expected == serverProcess_)) {
      taken = TakenBackend{std::move(serverProcess_), std::move(serverLivenessPipe_),
                           std::move(logHandle_)};
      serverProcess_.reset();
      ownsServer_ = false;
    }
  });
  if (!ran || !taken) {
    // Without the main loop nothing can be taken; the named process is still ended.
    if (expected) terminateProcess(*expected, terminationGrace_);
    return;
  }
  // The pipe first, so the backend sees end of file and ends by itself; then the signals.
  taken->pipe.reset();
  terminateProcess(expected ? *expected : *taken->process, terminationGrace_);
  taken->log.reset();
}

// ---- start-up ----

void AppController::fail(const std::string& title, const std::string& composed) {
  // The details are stored in the same posted step that shows the screen, so lastDiagnostics_
  // matches the failure on display.
  FailureText text = splitFailureText(composed);
  services_.mainThread.post([this, title, text] {
    lastDiagnostics_ = text.details;
    services_.screens.showFailure(title, text.summary, text.details);
  });
}

void AppController::offerSetup(const KSLoadedManifest& loaded) {
  onMain([&] { loadedManifest_ = loaded; });
  // The starting value fixes the type of the running sum. With a plain 0 it would be an int, and
  // two archives of 1,500,000,000 bytes, 3,000,000,000 together, would not fit. No payloads give
  // 0.
  const std::int64_t total = std::accumulate(
      loaded.manifest.payloads.begin(), loaded.manifest.payloads.end(), std::int64_t{0},
      [](std::int64_t sum, const KSModelPayload& p) { return sum + p.archiveSizeBytes; });
  const std::string freeSpace = fileStyleByteCount(loaded.manifest.minimumFreeSpaceBytes);
  services_.mainThread.post(
      [this, total, freeSpace] { services_.screens.showSetupOffer(total, freeSpace); });
}

// Each failed check shows its own screen and ends the run, so a later step can rely on all the
// earlier ones. Missing models are not a failure: the run ends with the setup offer.
void AppController::runStartupSequence() {
  const fs::path support = supportRoot();
  try {
    prepareSupportFolders(support);
  } catch (const std::exception& error) {
    fail(COULD_NOT_START,
         std::string("Kestrane could not prepare its local files.\n\nTechnical details: ") +
             error.what());
    return;
  }

  if (!isUsableRuntimeFolder(runtimeRoot())) {
    fail(COULD_NOT_START,
         "This copy of Kestrane is incomplete. Please download Kestrane again.\n\nTechnical "
         "details: The signed app bundle does not contain a valid GemmaRuntime/KestraneBackend.");
    return;
  }

  const fs::path manifest = paths_.bundle.resource("installer-manifest.json");
  std::error_code missing;
  // With an error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::exists(manifest, missing)) {
    fail(COULD_NOT_SET_UP,
         "This copy of Kestrane is missing files required for setup. Please download Kestrane "
         "again.\n\nTechnical details: installer-manifest.json is missing from the release app "
         "bundle.");
    return;
  }

  const std::string version = appShortVersion(paths_.bundle);
  const std::string abi = resolveRuntimeABI();
  std::optional<KSLoadedManifest> loaded;
  try {
    loaded = loadInstallerManifest(manifest, version, abi);
  } catch (const std::exception& error) {
    fail(COULD_NOT_SET_UP,
         "Kestrane could not verify the files needed for setup.\n\nTechnical "
         "details: Manifest: " +
             manifest.string() + "\n\n" + error.what());
    return;
  }
  onMain([&] { loadedManifest_ = *loaded; });

  std::optional<KSInstalledModels> models = installedModelSet(*loaded, support, /*cleanUp=*/true);
  if (!models) {
    offerSetup(*loaded);
    return;
  }
  // This has to come before the launch, because launchBackend and waitForBackendReady both read
  // the models back from activeModels_.
  onMain([&] { activeModels_ = models; });

  // A port found free may be taken by another program before the backend binds it; the
  // backend then ends, and the start goes on with the next free port.
  for (auto port = findFreeLoopbackPort(ports_.first, ports_.last); port;
       port = *port < ports_.last ? findFreeLoopbackPort(*port + 1, ports_.last) : std::nullopt) {
    std::shared_ptr<BackendProcess> process;
    try {
      process = launchBackend(*port);
    } catch (const std::exception& error) {
      const fs::path log = desktopLog();
      fail(COULD_NOT_START,
           std::string("Kestrane could not start its local assistant.\n\nTechnical details: ") +
               error.what() + "\n\nLog: " + log.string() + "\n\n" + logTail(log));
      return;
    }
    // False means that the chat or a failure screen has been posted, so the run ends here. True
    // means the port was lost and the search resumes one higher: in a range of 5000 to 5002,
    // losing 5000 leaves 5001 to 5002, and losing 5002 leaves the loop for the failure below.
    if (!waitForBackendReady(process, *port)) return;
  }
  fail(COULD_NOT_START,
       "Kestrane could not start its local assistant. Try closing other local apps, then "
       "retry.\n\nTechnical details: no free localhost port in " +
           std::to_string(ports_.first) + "-" + std::to_string(ports_.last) + ".");
}

std::shared_ptr<BackendProcess> AppController::launchBackend(int port) {
  BackendLaunchSettings settings;
  settings.runtimeRoot = chooseRuntimeRoot(paths_.bundle, runtimeRoot(), paths_.osMajorVersion);
  settings.supportRoot = supportRoot();
  settings.home = paths_.home;
  settings.tmpDir = paths_.tmpDir;
  settings.port = port;
  settings.appEnvironment = paths_.environment;
  // If the main loop has ended, the models stay as they were; the launch is then undone below,
  // since recording it is refused as well.
  onMain([&] { settings.models = activeModels_; });

  // The callback gives a child its own worker for termination, so whoever calls it does not sit
  // through the grace period. The captured pointer keeps the child's object alive until then.
  LaunchedBackend launched =
      startBackend(settings, desktopServerToken_, [this](std::shared_ptr<BackendProcess> child) {
        spawnWorker([child, grace = terminationGrace_] { terminateProcess(*child, grace); });
      });
  // This separate reference lets the run go on waiting for the process, or end it, after another
  // thread has taken it out of serverProcess_.
  std::shared_ptr<BackendProcess> process = launched.process;
  // Process, pipe and log are recorded in one step, so stopBackend cannot find a process without
  // its pipe. When the step is refused nothing has been moved, and `launched` still owns the pipe
  // that is closed below.
  const bool recorded = onMain([&] {
    serverProcess_ = launched.process;
    serverLivenessPipe_ = std::move(launched.livenessPipe);
    logHandle_ = std::move(launched.logHandle);
    serverLogStart_ = launched.logStart;
    ownsServer_ = true;
    selectedPort_ = port;
  });
  if (!recorded) {
    // The app is quitting: nobody would ever stop this backend.
    launched.livenessPipe.reset();
    terminateProcess(*process, terminationGrace_);
    throw ShellError("The app quit while the local assistant was starting.");
  }
  return process;
}

bool AppController::waitForBackendReady(const std::shared_ptr<BackendProcess>& process, int port) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // limit is tested between passes, so a pass that has begun is finished; 180 seconds with pauses
  // of 700 ms allow about 257 passes.
  const auto deadline = std::chrono::steady_clock::now() + readinessLimit_;
  const std::string challenge = makeSessionToken();
  const std::string& token = desktopServerToken_;
  std::optional<KSInstalledModels> models;
  onMain([&] { models = activeModels_; });
  const ExpectedModels expected = expectedModelPaths(models, paths_.environment);
  const auto pid = static_cast<std::int32_t>(process->pid());

  while (std::chrono::steady_clock::now() < deadline) {
    // The first request carries only the random challenge. The token goes to fetchHealth only
    // after the answer has proved knowledge of it for the pid of the launched process, so another
    // program on this port is not handed the token.
    auto proof = fetchHealthProof(port, challenge);
    if (proof && proof->processID == pid &&
        verifyHealthProof(proof->proof, token, challenge, pid)) {
      auto health = fetchHealth(port, token);
      // A wrong pid or a different set of models is not an immediate failure: polling goes on
      // until the backend exits or the deadline passes.
      if (health && health->processID == pid && installedModelsMatch(*health, expected)) {
        services_.mainThread.post([this, port] { services_.screens.showChat(port); });
        return false;
      }
    }
    if (!process->isRunning()) {
      const int status = process->wait();
      // The backend has gone, so a port that cannot be bound now is another program's.
      if (!findFreeLoopbackPort(port, port)) {
        // Releases the ended process, its pipe and its log before the caller launches on the next
        // port and fills the same fields again.
        stopBackend(process);
        return true;
      }
      const fs::path log = desktopLog();
      const std::string details = "process exited with status " + std::to_string(status) +
                                  ".\n\nLog: " + log.string() + "\n\n" + logTail(log);
      // The log holds every start's output: only this start's counts.
      std::optional<std::uintmax_t> logStart;
      // A retry may have recorded a newer backend by now, whose log offset would be wrong for this
      // one. The offset then stays empty and the general failure text is used.
      onMain([&] {
        if (serverProcess_ == process) logStart = serverLogStart_;
      });
      if (logStart &&
          reportsChatDatabaseInUse(logTailSince(log, *logStart), chatDatabasePath(supportRoot()))) {
        fail(ALREADY_RUNNING, std::string(CHATS_IN_USE) + "\n\nTechnical details: " + details);
      } else {
        fail(COULD_NOT_START,
             "Kestrane could not finish starting the local assistant.\n\nTechnical details: " +
                 details);
      }
      return false;
    }
    // The pause ends early when the backend exits.
    process->waitForExit(READINESS_POLL_PAUSE);
  }

  // The backend is stopped before the log is read, so the tail can include what it wrote while
  // ending.
  stopBackend(process);
  const fs::path log = desktopLog();
  // The cast drops fractions: a limit of 1500 ms is reported as 1 second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readinessLimit_).count();
  fail(COULD_NOT_START,
       "The local assistant did not become ready. Try again, or restart Kestrane.\n\nTechnical "
       "details: startup timed out after " +
           std::to_string(seconds) + " seconds.\n\nLog: " + log.string() + "\n\n" + logTail(log));
  return false;
}

// ---- relocation ----

std::string AppController::applicationsPlace() const {
  return placeName(paths_.applicationsFolder, paths_.home);
}

void AppController::showManualMoveScreen(const std::string& reason, const std::string& details) {
  MessageScreen screen = manualMoveScreen(reason, applicationsPlace(), details);
  services_.mainThread.post([this, screen] { services_.screens.showMessageScreen(screen); });
}

void AppController::presentRelocationPrompt() {
  const fs::path pending = paths_.pendingApplicationsURL();
  auto info = readInfoPlist(paths_.bundle.infoPlist());
  auto identifier = info ? info->string("CFBundleIdentifier") : std::nullopt;
  std::optional<KSApplicationBundleValidator> validator;
  if (identifier) validator = makeRunningAppBundleValidator(*identifier, services_.codeSigning);
  if (!validator) {
    showManualMoveScreen(UNCHECKED_REASON);
    return;
  }
  // Kept for the buttons on the prompt: moving and opening both fall back to the manual screen
  // when no validator is stored.
  appLocationBundleValidator_ = validator;
  // A file in the way takes precedence, and the status of the copy is then not computed at all.
  const std::optional<fs::path> blocking = fileInTheWay(pending);
  MessageScreen screen =
      blocking ? fileInTheWayScreen(placeName(*blocking, paths_.home), applicationsPlace())
               : relocationPromptScreen(validator->copyStatus(pending), applicationsPlace());
  services_.mainThread.post([this, screen] { services_.screens.showMessageScreen(screen); });
}

// Cases that return leave the app running; cases that break fall through to terminate below. A new
// action must choose between the two.
void AppController::performAction(ScreenAction action) {
  switch (action) {
    case ScreenAction::moveToApplicationsAndOpen:
      moveToApplicationsAndOpen();
      return;
    case ScreenAction::openApplicationsCopy:
      openApplicationsCopy();
      return;
    case ScreenAction::revealInvalidApplicationsCopyAndQuit:
      // If the blocking file has gone since the prompt was shown, the expected place of the copy
      // is revealed instead.
      services_.workspace.revealInFileManager(
          fileInTheWay(paths_.pendingApplicationsURL()).value_or(paths_.pendingApplicationsURL()));
      break;
    case ScreenAction::showCurrentAppInFileManagerAndQuit:
      services_.workspace.revealInFileManager(paths_.bundle.url);
      break;
    case ScreenAction::showApplicationsFolderAndQuit: {
      std::error_code ignored;
      fs::create_directories(paths_.applicationsFolder, ignored);
      services_.workspace.openFolder(paths_.applicationsFolder);
      break;
    }
    case ScreenAction::showDetails:
      return;
    case ScreenAction::quit:
      break;
  }
  services_.workspace.terminate();
}

void AppController::moveToApplicationsAndOpen() {
  if (!appLocationBundleValidator_) {
    showManualMoveScreen(NO_VERIFICATION_REASON);
    return;
  }
  MessageScreen progress = relocationProgressScreen(applicationsPlace());
  services_.mainThread.post([this, progress] { services_.screens.showMessageScreen(progress); });
  // A fresh account has no per-user Applications folder yet; a link in its place stays
  // and is refused by the relocation.
  std::error_code ignored;
  // symlink_status looks at the link itself. A plain exists would follow a dangling link, report
  // nothing there and let the creation go ahead.
  if (!fs::exists(fs::symlink_status(paths_.applicationsFolder, ignored))) {
    fs::create_directories(paths_.applicationsFolder, ignored);
  }
  KSAppRelocator relocator{paths_.bundle.url, paths_.pendingApplicationsURL(),
                           *appLocationBundleValidator_, defaultCopyItem, applicationsPlace()};
  const fs::path entries = paths_.desktopEntries;
  // The worker gets its own copies of the relocator and the entries path, so it does not touch the
  // main-thread validator while it runs.
  spawnWorker([this, relocator, entries] {
    try {
      const fs::path copy = relocator.relocate();
      // Written only once relocate has returned, so a failed move writes no launcher.
      writeDesktopLauncher(entries, copy);
      services_.mainThread.post([this, copy] { openVerifiedApplicationsCopy(copy); });
    } catch (const KSAppRelocationError& error) {
      showManualMoveScreen(error.summary(), error.what());
    } catch (const std::exception& error) {
      showManualMoveScreen("Kestrane could not be moved to " + relocator.place + ".", error.what());
    }
  });
}

void AppController::openApplicationsCopy() {
  if (!appLocationBundleValidator_) {
    showManualMoveScreen(NO_VERIFICATION_REASON);
    return;
  }
  // Checked again at the moment of opening, because the copy may have changed while the prompt was
  // on screen.
  auto status = appLocationBundleValidator_->copyStatus(paths_.pendingApplicationsURL());
  if (status.kind != KSApplicationCopyStatus::Kind::valid) {
    showManualMoveScreen(copyChangedReason(applicationsPlace()));
    return;
  }
  openVerifiedApplicationsCopy(status.url);
}

void AppController::openVerifiedApplicationsCopy(const fs::path& bundle) {
  // Resolved before the launch, so the new process is compared with the place the bundle had when
  // it was opened.
  const fs::path expected = resolvedPath(bundle);
  services_.workspace.openApplication(bundle, [this, expected](OpenedApplication opened) {
    services_.mainThread.post(
        [this, opened, expected] { finishOpeningApplicationsCopy(opened, expected); });
  });
}

void AppController::finishOpeningApplicationsCopy(const OpenedApplication& opened,
                                                  const fs::path& expected) {
  // This instance quits only when the launch gave no error, reported a pid and that process
  // belongs to the expected bundle. Otherwise it stays open and shows the manual screen.
  if (!opened.error && opened.pid && isInstanceOfBundle(*opened.pid, paths_.ownPid, expected)) {
    services_.workspace.terminate();
    return;
  }
  showManualMoveScreen(openFailureReason(opened.error));
}

}  // namespace kestrane
