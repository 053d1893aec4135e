#pragma once
// Fakes of the shell's interfaces and a throw-away app bundle for the desktop core's tests.
// The fake main thread is a real event loop on its own thread, so the core's hops behave as
// they do under the shell; tests wait on what the screens record, never on time.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/common/json.h"
#include "desktop/app/app_controller.h"
#include "desktop/app/shell_interfaces.h"
#include "desktop/installer/installer_manifest.h"
#include "tests/desktop/installer/manifest_fixture.h"
#include "tests/desktop/installer/model_folder_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace kestrane::testing {

namespace fs = std::filesystem;

// A bound for waits on events that should come quickly; reaching it fails the test. Never
// below the shared patience, which grows under ThreadSanitizer.
inline constexpr std::chrono::seconds EVENT_LIMIT =
    std::max(std::chrono::seconds{120}, std::chrono::duration_cast<std::chrono::seconds>(PATIENCE));

class FakeMainThread : public MainThread {
 public:
  FakeMainThread() : thread_([this] { loop(); }) {}
  ~FakeMainThread() override { stop(); }

  bool isMainThread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  void post(std::function<void()> work) override {
    enqueue([work = std::move(work)](bool run) {
      if (run) work();
    });
  }
  bool runSync(const std::function<void()>& work) override {
    return runQueuedAndWait([this](MainThreadItem item) { return enqueue(std::move(item)); }, work);
  }
  // Runs `work` on the loop and waits for it (a test acting as the shell).
  void call(const std::function<void()>& work) { ASSERT_TRUE(runSync(work)); }
  // Ends the loop: queued work is dropped and later hops answer "not run".
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Item = MainThreadItem;
  bool enqueue(Item item) {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
    queue_.push_back(std::move(item));
    wake_.notify_all();
    return true;
  }
  void loop() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      item(true);
      guard.lock();
    }
    std::deque<Item> dropped;
    dropped.swap(queue_);
    guard.unlock();
    for (auto& item : dropped) item(false);
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

struct ScreenEvent {
  std::string kind;  // launch, failure, setupOffer, chat, message
  std::string title{};
  std::string message{};
  std::string details{};
  std::int64_t bytes = 0;
  int port = 0;
  MessageScreen screen{};
};

class FakeScreens : public Screens {
 public:
  void showLaunchScreenIfNeeded() override { record({.kind = "launch"}); }
  void showFailure(const std::string& title, const std::string& message,
                   const std::string& details) override {
    record({.kind = "failure", .title = title, .message = message, .details = details});
  }
  void showSetupOffer(std::int64_t bytes, const std::string& freeSpace) override {
    ScreenEvent e{.kind = "setupOffer", .message = freeSpace};
    e.bytes = bytes;
    record(e);
  }
  void showChat(int port) override {
    ScreenEvent e{.kind = "chat"};
    e.port = port;
    record(e);
  }
  void showMessageScreen(const MessageScreen& screen) override {
    ScreenEvent e{.kind = "message", .title = screen.title, .message = screen.message};
    e.screen = screen;
    record(e);
  }

  // The next event other than the launch screen, after `after` events.
  ScreenEvent waitForOutcome() {
    std::unique_lock guard(lock_);
    ScreenEvent found;
    const bool seen = changed_.wait_for(guard, EVENT_LIMIT, [&] {
      for (; consumed_ < events_.size(); ++consumed_) {
        if (events_[consumed_].kind != "launch") {
          found = events_[consumed_++];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no screen came";
    return found;
  }
  std::vector<ScreenEvent> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  void record(ScreenEvent event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ScreenEvent> events_;
  std::size_t consumed_ = 0;
};

class FakeWorkspace : public Workspace {
 public:
  void revealInFileManager(const fs::path& item) override {
    calls.push_back("reveal " + item.string());
  }
  void openFolder(const fs::path& folder) override { calls.push_back("open " + folder.string()); }
  void openApplication(const fs::path& bundle,
                       std::function<void(OpenedApplication)> done) override {
    calls.push_back("launch " + bundle.string());
    done(opener ? opener(bundle) : OpenedApplication{});
  }
  void terminate() override { calls.push_back("terminate"); }

  std::function<OpenedApplication(const fs::path&)> opener;
  std::vector<std::string> calls;  // main thread only
};

class FakeCodeSigning : public CodeSigning {
 public:
  std::optional<SignatureValidator> ownRequirementValidator() override { return validator; }
  std::optional<SignatureValidator> validator;
};

inline void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string infoPlistXml(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
      "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
      "version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : strings) {
    xml += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  }
  return xml + "</dict>\n</plist>\n";
}

inline const char* BUNDLE_ID = "org.kestrane.Kestrane";

// Kestrane.app with an Info.plist, an executable and, when `runtime` names a program, a
// GemmaRuntime holding it as KestraneBackend.
inline fs::path makeAppBundle(const fs::path& folder, const std::optional<fs::path>& backend,
                              const std::string& version = APP_VERSION) {
  const fs::path app = folder / "Kestrane.app";
  writeFile(app / "Contents/Info.plist", infoPlistXml({{"CFBundleIdentifier", BUNDLE_ID},
                                                       {"CFBundleExecutable", "Kestrane"},
                                                       {"CFBundleShortVersionString", version}}));
  writeFile(app / "Contents/MacOS/Kestrane", "#!/bin/sh\nexit 0\n");
  fs::permissions(app / "Contents/MacOS/Kestrane", fs::perms::owner_all);
  writeFile(app / "Contents/Resources/runtime-abi.txt", RUNTIME_ABI + "\n");
  if (backend) {
    fs::create_directories(app / "Contents/Resources/GemmaRuntime");
    fs::copy_file(*backend, app / "Contents/Resources/GemmaRuntime/KestraneBackend");
  }
  return app;
}

// A manifest whose payloads describe the two folders made here, installed under the
// support folder where the installer looks for them. Returns the manifest's bytes.
struct InstalledSet {
  std::string manifest;
  KSInstalledModels models;
};

inline Json payloadFor(const KSModelPayload& described) {
  Json p = goodPayloadJson(described.role);
  p["directory_name"] = described.directoryName;
  p["installed_size_bytes"] = described.installedSizeBytes;
  p["required_files"] = described.requiredFiles;
  p["installed_files"] = Json::array();
  for (const auto& f : described.installedFiles) {
    p["installed_files"].push_back(
        Json{{"path", f.path}, {"size_bytes", f.sizeBytes}, {"sha256", f.sha256}});
  }
  return p;
}

// `targetModel`: a GGUF to install as the target (the tiny fixture), else a metadata-only
// one. `withDrafter`: also a drafter payload.
inline InstalledSet installModelSet(const fs::path& scratch, const fs::path& supportRoot,
                                    bool withDrafter,
                                    const std::optional<fs::path>& targetModel = std::nullopt) {
  const fs::path target = scratch / "target";
  KSModelPayload targetPayload;
  if (targetModel) {
    fs::create_directories(target);
    fs::create_hard_link(*targetModel, target / targetModel->filename());
    targetPayload = describeFolder(target, "target", {targetModel->filename().string()});
  } else {
    targetPayload = makePayloadFolder(target, "target");
  }
  Json manifest = goodManifestJson();
  manifest["payloads"] = Json::array({payloadFor(targetPayload)});
  std::optional<KSModelPayload> drafterPayload;
  if (withDrafter) {
    drafterPayload = makePayloadFolder(scratch / "drafter", "drafter");
    manifest["payloads"].push_back(payloadFor(*drafterPayload));
  }
  std::int64_t needed = 0;
  for (const auto& p : manifest["payloads"]) {
    needed +=
        p["installed_size_bytes"].get<std::int64_t>() + p["archive_size_bytes"].get<std::int64_t>();
  }
  manifest["minimum_free_space_bytes"] = 2 * needed;
  InstalledSet set;
  set.manifest = json_dumps(manifest, {.indent = 2});
  KSLoadedManifest loaded = loadInstallerManifestBytes(set.manifest, APP_VERSION, RUNTIME_ABI);
  const fs::path setFolder = modelSetFolder(loaded, supportRoot);
  fs::create_directories(setFolder);
  fs::rename(target, setFolder / "target");
  set.models.target = setFolder / "target";
  if (withDrafter) {
    fs::rename(scratch / "drafter", setFolder / "drafter");
    set.models.drafter = setFolder / "drafter";
    set.models.draftKind = "mtp";
    set.models.draftBlockSize = 4;
  }
  return set;
}

// The app's world in a temporary folder: the bundle, the data home and the user folders.
struct AppWorld {
  TempDir temp;
  fs::path bundle;
  AppPaths paths;

  explicit AppWorld(const std::optional<fs::path>& backend) {
    bundle = makeAppBundle(temp.path() / "Applications", backend);
    paths.bundle = AppBundle{bundle};
    paths.home = temp.path() / "home";
    paths.dataHome = temp.path() / "home/.local/share";
    paths.tmpDir = temp.path() / "tmp";
    paths.applicationsFolder = temp.path() / "home/.local/lib/kestrane";
    paths.desktopEntries = paths.dataHome / "applications";
    paths.ownPid = ::getpid();
    paths.environment = {{"LANG", "C.UTF-8"}};
    fs::create_directories(paths.home);
    fs::create_directories(paths.tmpDir);
  }
  fs::path support() const { return paths.dataHome / "Kestrane"; }
  fs::path runtime() const { return bundle / "Contents/Resources/GemmaRuntime"; }
  void setMode(const std::string& mode) const { writeFile(runtime() / "fake-mode", mode + "\n"); }
  void installManifest(const std::string& bytes) const {
    writeFile(bundle / "Contents/Resources/installer-manifest.json", bytes);
  }
};

// Ignoring SIGPIPE as the app does: a token written to a backend that already died fails
// with EPIPE instead of ending the test.
struct IgnoreSigpipe {
  IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
};
inline IgnoreSigpipe ignoreSigpipe;

}  // namespace kestrane::testing
