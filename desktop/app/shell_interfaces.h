#pragma once

// What the app's core asks of its window shell. The GTK shell implements these; tests use
// fakes. The core never touches a widget: it calls Screens on the main thread only, and
// reaches the main thread through MainThread.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrane {

// The actions a message screen's button can trigger; the shell routes them back to the
// controller (AppController::performAction).
enum class ScreenAction {
  moveToApplicationsAndOpen,
  openApplicationsCopy,
  revealInvalidApplicationsCopyAndQuit,
  showCurrentAppInFileManagerAndQuit,
  showApplicationsFolderAndQuit,
  // Shows the screen's details; the shell answers it itself.
  showDetails,
  quit,
};

struct ScreenButton {
  std::string title;
  ScreenAction action = ScreenAction::quit;
  bool isDefault = false;  // answers the Return key
  bool operator==(const ScreenButton&) const = default;
};

// A message screen: icon, title, wrapped message and an optional row of buttons; `details`
// is the technical text its showDetails button shows.
struct MessageScreen {
  std::string title;
  std::string message;
  std::vector<ScreenButton> buttons;
  std::string details{};
  bool operator==(const MessageScreen&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Puts a new launch screen up unless the launch screen is the visible content.
  virtual void showLaunchScreenIfNeeded() = 0;
  // The error screen with "Retry" and "Details...".
  virtual void showFailure(const std::string& title, const std::string& message,
                           const std::string& details) = 0;
  virtual void showSetupOffer(std::int64_t totalArchiveBytes, const std::string& freeSpace) = 0;
  // Loads the chat page of the verified backend on this port.
  virtual void showChat(int port) = 0;
  virtual void showMessageScreen(const MessageScreen& screen) = 0;
};

// Work for a main-thread queue: called once, with true when it runs, or with false when the
// loop ended first.
using MainThreadItem = std::function<void(bool run)>;

// Queues `work` through `enqueue` (false: the loop has ended) and waits until the loop has run
// or dropped it; answers whether it ran.
inline bool runQueuedAndWait(const std::function<bool(MainThreadItem)>& enqueue,
                             const std::function<void()>& work) {
  std::mutex doneLock;
  std::condition_variable doneSignal;
  std::optional<bool> ran;
  const bool queued = enqueue([&](bool run) {
    if (run) work();
    std::lock_guard guard(doneLock);
    ran = run;
    doneSignal.notify_all();
  });
  if (!queued) return false;
  std::unique_lock wait(doneLock);
  doneSignal.wait(wait, [&] { return ran.has_value(); });
  return *ran;
}

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool isMainThread() const = 0;
  // Runs `work` on the main thread later.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread and waits for it. Answers false, without running it,
  // once the main loop has ended (nothing would ever run it).
  virtual bool runSync(const std::function<void()>& work) = 0;
};

// What opening another app instance gave: its process id, or an error text.
struct OpenedApplication {
  std::optional<pid_t> pid;
  std::optional<std::string> error;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Shows the item selected in a file-manager window.
  virtual void revealInFileManager(const std::filesystem::path& item) = 0;
  virtual void openFolder(const std::filesystem::path& folder) = 0;
  // Starts the app bundle as a new instance; `done` may run on any thread.
  virtual void openApplication(const std::filesystem::path& bundle,
                               std::function<void(OpenedApplication)> done) = 0;
  // Ends the app (the shell quits its main loop, which runs applicationWillTerminate).
  virtual void terminate() = 0;
};

// The running app's own requirement of a copy of itself: a function that checks another app
// folder against it, or none when the running app cannot check itself.
using SignatureValidator = std::function<bool(const std::filesystem::path&)>;

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  virtual std::optional<SignatureValidator> ownRequirementValidator() = 0;
};

}  // namespace kestrane
