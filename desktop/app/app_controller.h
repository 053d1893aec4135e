#pragma once

// The desktop app's state and its start-up: support folders, the installer manifest, the
// setup offer or the launch of the backend, the proof that the program on the port is the
// backend this app started and serves the installed models, and its shutdown. Also the
// relocation prompt's actions when the app runs from a place it must not set up from.
//
// Threads: the main thread (the shell's loop) does all screen work and alone writes the
// fields below; each start-up run is one worker thread that reaches the main thread through
// MainThread. The app ignores SIGPIPE (the shell sets that before anything else).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/environment.h"
#include "desktop/app/app_bundle.h"
#include "desktop/app/app_location.h"
#include "desktop/app/backend_launch.h"
#include "desktop/app/backend_process.h"
#include "desktop/app/shell_interfaces.h"
#include "desktop/installer/install_receipt.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/model_installer.h"
#include "desktop/platform/child_process.h"
#include "desktop/platform/worker_threads.h"

namespace kestrane {

// The facts of this user and this run that the app reads from the system.
struct AppPaths {
  AppBundle bundle;
  std::filesystem::path home;
  std::filesystem::path dataHome;  // the support folder's parent
  std::filesystem::path tmpDir;
  std::optional<std::filesystem::path> downloads;
  // The per-user app folder (~/.local/lib/kestrane) and the desktop-entry folder.
  std::filesystem::path applicationsFolder;
  std::filesystem::path desktopEntries;
  Environment environment;
  // The system's major version for the modern-runtime rule; Linux has none that qualifies.
  int osMajorVersion = 0;
  pid_t ownPid = 0;

  std::filesystem::path pendingApplicationsURL() const {
    return applicationsFolder / "Kestrane.app";
  }

  // From the running process: /proc/self/exe, HOME, XDG folders, GLib's temporary folder.
  static AppPaths forCurrentProcess();
};

struct AppServices {
  Screens& screens;
  MainThread& mainThread;
  Workspace& workspace;
  CodeSigning& codeSigning;
};

inline constexpr std::chrono::seconds READINESS_LIMIT{180};
inline constexpr std::chrono::milliseconds READINESS_POLL_PAUSE{700};

inline constexpr const char* COULD_NOT_START = "Kestrane Could Not Start";
inline constexpr const char* COULD_NOT_SET_UP = "Kestrane Could Not Set Up";
// Another app's backend holds the chat database (two instances where there is no session
// bus to keep them to one).
inline constexpr const char* ALREADY_RUNNING = "Kestrane Is Already Running";
inline constexpr const char* CHATS_IN_USE =
    "Another Kestrane is already using your chats. Quit it, then press Retry.";

class AppController {
 public:
  // `readinessLimit`, `ports` and `terminationGrace` are for tests only: the app always waits
  // READINESS_LIMIT, starts its backend on the app's own port range and gives a stopped
  // backend TERMINATION_GRACE to end before SIGKILL.
  AppController(AppServices services, AppPaths paths,
                std::chrono::milliseconds readinessLimit = READINESS_LIMIT, BackendPorts ports = {},
                std::chrono::milliseconds terminationGrace = TERMINATION_GRACE);
  // Joins every worker; the main loop must have ended (MainThread::runSync answers false),
  // so that no worker waits for it.
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Launch, main thread: classifies the location; once the window and launch screen are up,
  // startAfterLaunch begins start-up or shows the relocation prompt. There is no updater in
  // any location: a new build is installed over the old one.
  AppLocation classifyLocation();
  void startAfterLaunch();

  // Never blocks: the run goes to a worker thread.
  void beginStartup();
  // Main thread: stops the owned backend, then begins start-up again with the same token.
  void retryStartup();
  // Main thread: cancels a running setup (before its activation) and stops the backend.
  void applicationWillTerminate();
  // Takes the owned backend on the main thread (when it is `expected`, or any without one),
  // then closes its pipe, terminates it and closes the log. With the main loop ended only
  // `expected` is terminated.
  void stopBackend(const std::shared_ptr<BackendProcess>& expected);

  // The run itself and its two backend steps (worker thread).
  void runStartupSequence();
  // Throws ShellError, std::system_error or std::filesystem::filesystem_error.
  std::shared_ptr<BackendProcess> launchBackend(int port);
  // Shows the chat once the backend is ready, or the failure. True instead when the backend
  // ended because another program took its port first: the start moves on to the next one.
  bool waitForBackendReady(const std::shared_ptr<BackendProcess>& process, int port);

  // Relocation (main thread).
  void presentRelocationPrompt();
  void performAction(ScreenAction action);
  void moveToApplicationsAndOpen();
  void openApplicationsCopy();
  void openVerifiedApplicationsCopy(const std::filesystem::path& bundle);
  // `details`: the technical text behind `reason`, offered through a Details button.
  void showManualMoveScreen(const std::string& reason, const std::string& details = "");
  // The per-user app folder as the screens name it.
  std::string applicationsPlace() const;

  // Any thread: records the manifest and puts the setup offer up (also after a cancelled
  // setup).
  void offerSetup(const KSLoadedManifest& loaded);

  // The setup screens register the running installer here (main thread).
  void setModelInstaller(std::shared_ptr<KSModelInstaller> installer);

  const std::string& desktopServerToken() const { return desktopServerToken_; }
  const AppPaths& paths() const { return paths_; }
  std::filesystem::path supportRoot();
  std::filesystem::path runtimeRoot();
  std::filesystem::path desktopLog();
  std::string resolveRuntimeABI() const;

  // Main-thread fields, read on the main thread.
  std::optional<int> selectedPort() const { return selectedPort_; }
  bool ownsServer() const { return ownsServer_; }
  std::shared_ptr<BackendProcess> serverProcess() const { return serverProcess_; }
  const std::optional<KSLoadedManifest>& loadedInstallerManifest() const { return loadedManifest_; }
  const std::optional<KSInstalledModels>& activeModels() const { return activeModels_; }
  const std::string& lastDiagnostics() const { return lastDiagnostics_; }
  const std::string& latestSetupStage() const { return latestSetupStage_; }
  void setLatestSetupStage(std::string stage) { latestSetupStage_ = std::move(stage); }
  void setActiveModels(std::optional<KSInstalledModels> models) {
    activeModels_ = std::move(models);
  }

 private:
  struct TakenBackend {
    std::shared_ptr<BackendProcess> process;
    UniqueFd pipe;
    UniqueFd log;
  };

  void spawnWorker(std::function<void()> work);
  // Runs `work` on the main thread and waits; false once the main loop has ended.
  bool onMain(const std::function<void()>& work);
  // Splits a composed failure text and shows it.
  void fail(const std::string& title, const std::string& composed);
  void finishOpeningApplicationsCopy(const OpenedApplication& opened,
                                     const std::filesystem::path& expected);

  AppServices services_;
  AppPaths paths_;
  std::chrono::milliseconds readinessLimit_;
  BackendPorts ports_;
  std::chrono::milliseconds terminationGrace_;
  const std::string desktopServerToken_;

  std::once_flag supportOnce_;
  std::filesystem::path supportRoot_;
  std::once_flag runtimeOnce_;
  std::filesystem::path runtimeRoot_;

  // Main thread only.
  AppLocation location_ = AppLocation::elsewhere;
  std::shared_ptr<BackendProcess> serverProcess_;
  UniqueFd serverLivenessPipe_;
  UniqueFd logHandle_;
  std::uintmax_t serverLogStart_ = 0;  // where serverProcess_'s output begins in the log
  bool ownsServer_ = false;
  std::optional<int> selectedPort_;
  std::shared_ptr<KSModelInstaller> modelInstaller_;
  std::optional<KSLoadedManifest> loadedManifest_;
  std::optional<KSInstalledModels> activeModels_;
  std::string lastDiagnostics_;
  std::string latestSetupStage_ = "starting";
  std::optional<KSApplicationBundleValidator> appLocationBundleValidator_;

  WorkerThreads workers_;
};

}  // namespace kestrane
