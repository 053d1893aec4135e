#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "backend/common/text.h"
#include "desktop/app/app_controller.h"
#include "desktop/app/backend_launch.h"
#include "desktop/app/failure_text.h"
#include "desktop/app/support_folders.h"
#include "tests/desktop/app/app_fixture.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/patience.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::AppWorld;
using testing::readFile;
using testing::ScreenEvent;
using testing::writeFile;

// The core under a fake shell. The destructor quits the way the shell does: the terminate
// callback on the main loop, then the loop ends, then the controller goes. A stopped backend
// has the test's patience to end before SIGKILL, so one that ends in order on a busy machine
// is never taken for one that had to be killed.
struct Harness {
  testing::FakeMainThread main;
  testing::FakeScreens screens;
  testing::FakeWorkspace workspace;
  testing::FakeCodeSigning codeSigning;
  AppWorld world;
  std::unique_ptr<AppController> controller;

  explicit Harness(std::optional<fs::path> backend = fs::path(KESTRANE_FAKE_BACKEND),
                   std::chrono::milliseconds limit = READINESS_LIMIT)
      : world(backend) {
    makeController(limit);
  }
  void makeController(std::chrono::milliseconds limit) {
    controller =
        std::make_unique<AppController>(AppServices{screens, main, workspace, codeSigning},
                                        world.paths, limit, BackendPorts{}, testing::PATIENCE);
  }
  ~Harness() { quit(); }
  void quit() {
    if (!controller) return;
    main.runSync([&] { controller->applicationWillTerminate(); });
    main.stop();
    controller.reset();
  }
  ScreenEvent start() {
    main.call([&] { controller->beginStartup(); });
    return screens.waitForOutcome();
  }
  ScreenEvent retry() {
    main.call([&] { controller->retryStartup(); });
    return screens.waitForOutcome();
  }
  std::shared_ptr<BackendProcess> server() {
    std::shared_ptr<BackendProcess> p;
    main.call([&] { p = controller->serverProcess(); });
    return p;
  }
  fs::path log() const { return world.support() / "Logs/kestrane-desktop.log"; }
};

std::map<std::string, std::string> environmentOf(const fs::path& file) {
  std::map<std::string, std::string> env;
  for (const auto& line : splitlines(readFile(file))) {
    const auto eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST(Startup, LaunchesProvesAndShowsTheChatThenQuitsCleanly) {
  Harness h;
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), true);
  h.world.installManifest(set.manifest);
  h.world.paths.environment["MODEL"] = "/app/own/model";
  h.world.paths.environment["KESTRANE_DESKTOP_TOKEN"] = "must not travel";
  h.makeController(READINESS_LIMIT);

  ScreenEvent chat = h.start();
  ASSERT_EQ(chat.kind, "chat") << chat.title << "\n" << chat.details;
  EXPECT_GE(chat.port, FIRST_BACKEND_PORT);
  EXPECT_LE(chat.port, LAST_BACKEND_PORT);
  auto process = h.server();
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->isRunning());

  auto env = environmentOf(h.world.runtime() / "environment.txt");
  EXPECT_EQ(env.size(), 17u);
  EXPECT_EQ(env["MODEL"], set.models.target.string());
  EXPECT_EQ(env["DRAFT_MODEL"], set.models.drafter->string());
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["PORT"], std::to_string(chat.port));
  EXPECT_FALSE(env.count("KESTRANE_DESKTOP_TOKEN"));

  h.main.call([&] {
    EXPECT_TRUE(h.controller->ownsServer());
    EXPECT_EQ(h.controller->selectedPort(), chat.port);
    EXPECT_EQ(h.controller->activeModels(), set.models);
    EXPECT_TRUE(h.controller->loadedInstallerManifest());
  });
  h.quit();
  // The backend saw the end of its input and ended by itself.
  // Closing the pipe and SIGTERM both end it in order; it was never killed.
  EXPECT_EQ(process->terminationStatus(), 0);
}

TEST(Startup, RetryKeepsTheTokenAndTheLogKeepsBothStarts) {
  Harness h;
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), false);
  h.world.installManifest(set.manifest);
  const std::string token = h.controller->desktopServerToken();
  ASSERT_EQ(h.start().kind, "chat");
  auto first = h.server();
  auto env = environmentOf(h.world.runtime() / "environment.txt");
  EXPECT_EQ(env["DRAFT_MODEL"], "");
  EXPECT_EQ(env["DRAFT_KIND"], "");

  ASSERT_EQ(h.retry().kind, "chat");
  EXPECT_EQ(first->terminationStatus(), 0);  // the retry stopped it through its pipe
  auto second = h.server();
  EXPECT_NE(first, second);
  EXPECT_EQ(h.controller->desktopServerToken(), token);
  const std::string log = readFile(h.log());
  EXPECT_EQ(count(log, " started in mode ok"), 2u) << log;

  // A second stop finds nothing to take.
  h.main.call([&] {
    h.controller->stopBackend(nullptr);
    EXPECT_FALSE(h.controller->ownsServer());
    h.controller->stopBackend(nullptr);
    EXPECT_EQ(h.controller->selectedPort().has_value(), true);
  });
  EXPECT_EQ(second->terminationStatus(), 0);
}

// A backend that exits before it is ready: its status and the log's tail are the details.
// When it says that another backend holds the chats (a second instance, where no session bus
// keeps the app to one), the screen says so and what to do. Only this start's output counts:
// those words of the start before, still in the log's tail, leave the next failure a plain one.
TEST(Startup, ABackendThatExitsShowsItsStatusAndTheLogTail) {
  Harness h;
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), false);
  h.world.installManifest(set.manifest);
  const std::string inUse = "Chat database " + chatDatabasePath(h.world.support()).string() +
                            " is in use by another backend.";
  struct Case {
    std::string mode;
    int status;
    std::string title;
    std::string message;
    std::vector<std::string> said;
  };
  for (const Case& c : {
           Case{"chats-in-use",
                1,
                "Kestrane Is Already Running",
                "Another Kestrane is already using your chats. Quit it, then press Retry.",
                {inUse}},
           Case{"exit2",
                2,
                "Kestrane Could Not Start",
                "Kestrane could not finish starting the local assistant.",
                {"fake backend: exiting with status 2", inUse}},
       }) {
    SCOPED_TRACE(c.mode);
    h.world.setMode(c.mode);
    // The dead backend stays recorded until the retry takes it.
    auto dead = h.server();
    ScreenEvent failure = dead ? h.retry() : h.start();
    EXPECT_NE(h.server(), dead);
    ASSERT_EQ(failure.kind, "failure");
    EXPECT_EQ(failure.title, c.title);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.details.rfind("process exited with status " + std::to_string(c.status) +
                                        ".\n\nLog: " + h.log().string() + "\n\n",
                                    0),
              0u)
        << failure.details;
    for (const std::string& said : c.said) {
      EXPECT_NE(failure.details.find(said), std::string::npos) << failure.details;
    }
    h.main.call([&] { EXPECT_EQ(h.controller->lastDiagnostics(), failure.details); });
  }
}

TEST(Startup, AWrongModelEndsInTheTimeOutAndTheBackendIsStopped) {
  Harness h(fs::path(KESTRANE_FAKE_BACKEND), std::chrono::seconds(2));
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), false);
  h.world.installManifest(set.manifest);
  h.world.setMode("wrong-model");
  ScreenEvent failure = h.start();
  ASSERT_EQ(failure.kind, "failure");
  EXPECT_EQ(failure.message,
            "The local assistant did not become ready. Try again, or restart Kestrane.");
  EXPECT_EQ(failure.details.rfind("startup timed out after 2 seconds.\n\nLog: ", 0), 0u)
      << failure.details;
  h.main.call([&] {
    EXPECT_FALSE(h.controller->ownsServer());
    EXPECT_FALSE(h.controller->serverProcess());
  });
}

// The readiness polls go on while another program answers on the backend's port. When the
// backend then ends, a port still held by that program is given up for the next one; a
// port that is free again means the backend itself failed.
TEST(Startup, AForeignListenerOnThePortKeepsThePollingGoingUntilTheChildExits) {
  for (const bool foreignStays : {true, false}) {
    SCOPED_TRACE(foreignStays ? "the listener stays" : "the listener goes first");
    Harness h;
    h.world.setMode("silent");
    std::mutex lock;
    std::condition_variable seen;
    int requests = 0;
    std::optional<testing::TestHttpServer> foreign;
    foreign.emplace(
        "127.0.0.1", [&](const testing::TestRequest& request, testing::TestConnection& connection) {
          const std::string body =
              request.has_header("X-Kestrane-Challenge")
                  ? R"({"app": "brindle", "ok": true, "pid": 1, "proof": ")" +
                        std::string(64, 'a') + "\"}"
                  : R"({"app": "brindle", "ok": true, "pid": 1, "model_path": "/x"})";
          connection.write(
              testing::http_response(200, "OK", {{"Content-Type", "application/json"}}, body));
          std::lock_guard guard(lock);
          ++requests;
          seen.notify_all();
        });
    const int port = foreign->port();
    std::shared_ptr<BackendProcess> process = h.controller->launchBackend(port);
    bool movedOn = false;
    std::thread waiter([&] { movedOn = h.controller->waitForBackendReady(process, port); });
    {
      std::unique_lock guard(lock);
      ASSERT_TRUE(seen.wait_for(guard, testing::EVENT_LIMIT, [&] { return requests >= 3; }));
    }
    if (!foreignStays) foreign.reset();
    process->sendSignal(SIGKILL);
    waiter.join();
    EXPECT_EQ(movedOn, foreignStays);
    if (foreignStays) {
      h.main.call([&] { EXPECT_FALSE(h.controller->serverProcess()); });
      continue;
    }
    ScreenEvent failure = h.screens.waitForOutcome();
    ASSERT_EQ(failure.kind, "failure");
    EXPECT_EQ(failure.details.rfind("process exited with status 137.", 0), 0u) << failure.details;
  }
}

// Another program takes the port after the app found it free and before the backend binds
// it: the backend ends, and the app starts it again on the next free port.
TEST(Startup, APortTakenBeforeTheBackendBindsItIsLeftForTheNext) {
  Harness h;
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), false);
  h.world.installManifest(set.manifest);
  h.world.setMode("wait-gate");
  const fs::path gate = h.world.runtime() / "port-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  h.main.call([&] { h.controller->beginStartup(); });
  // The open returns once the backend waits at the gate, its arguments written.
  auto opening = std::async(std::launch::async,
                            [&] { return UniqueFd(::open(gate.c_str(), O_WRONLY | O_CLOEXEC)); });
  if (opening.wait_for(testing::EVENT_LIMIT) != std::future_status::ready) {
    UniqueFd unblock(::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    FAIL() << "the backend never reached the gate: " << readFile(h.log());
  }
  UniqueFd writer = opening.get();
  const std::string arguments = readFile(h.world.runtime() / "arguments.txt");
  const std::size_t at = arguments.find("--port\n");
  ASSERT_NE(at, std::string::npos) << arguments;
  const int taken = std::atoi(arguments.c_str() + at + 7);
  UniqueFd holder(kestrane::testing::listen_loopback(static_cast<uint16_t>(taken)));
  ASSERT_TRUE(holder.valid());
  h.world.setMode("ok");
  writer.reset();

  ScreenEvent chat = h.screens.waitForOutcome();
  ASSERT_EQ(chat.kind, "chat") << chat.title << "\n" << chat.details;
  EXPECT_GT(chat.port, taken);
  EXPECT_LE(chat.port, LAST_BACKEND_PORT);
  const std::string log = readFile(h.log());
  EXPECT_NE(log.find("port " + std::to_string(taken) + " is in use"), std::string::npos) << log;
  EXPECT_NE(log.find("on port " + std::to_string(chat.port)), std::string::npos) << log;
}

TEST(Startup, ManifestSizeLimitIsCheckedBeforeDecoding) {
  for (std::size_t size : {std::size_t(262144), std::size_t(262145)}) {
    Harness h;
    std::string manifest = json_dumps(testing::goodManifestJson());
    manifest += std::string(size - manifest.size(), ' ');
    h.world.installManifest(manifest);
    ScreenEvent outcome = h.start();
    if (size == 262144) {
      EXPECT_EQ(outcome.kind, "setupOffer") << outcome.details;
      EXPECT_EQ(outcome.bytes, 2000);
      EXPECT_EQ(outcome.message, "3 KB");
    } else {
      ASSERT_EQ(outcome.kind, "failure");
      EXPECT_EQ(outcome.title, "Kestrane Could Not Set Up");
      EXPECT_EQ(outcome.message, "Kestrane could not verify the files needed for setup.");
      const std::string path =
          (h.world.bundle / "Contents/Resources/installer-manifest.json").string();
      EXPECT_EQ(
          outcome.details,
          "Manifest: " + path + "\n\nInvalid installer manifest: manifest is larger than 256 KiB");
    }
  }
}

TEST(Startup, NoShortVersionValidatesAgainstZeros) {
  Harness h;
  writeFile(h.world.bundle / "Contents/Info.plist",
            testing::infoPlistXml({{"CFBundleIdentifier", testing::BUNDLE_ID}}));
  Json manifest = testing::goodManifestJson();
  manifest["app_version"] = "0.0.0";
  h.world.installManifest(json_dumps(manifest));
  EXPECT_EQ(h.start().kind, "setupOffer");
  h.main.call([&] { EXPECT_TRUE(h.controller->loadedInstallerManifest()); });
}

TEST(Startup, MissingRuntimeOrManifestOrBrokenFolders) {
  {
    Harness h(std::nullopt);
    h.world.installManifest(json_dumps(testing::goodManifestJson()));
    ScreenEvent failure = h.start();
    EXPECT_EQ(failure.title, "Kestrane Could Not Start");
    EXPECT_EQ(failure.message,
              "This copy of Kestrane is incomplete. Please download Kestrane again.");
    EXPECT_EQ(failure.details,
              "The signed app bundle does not contain a valid GemmaRuntime/KestraneBackend.");
  }
  {
    Harness h;
    ScreenEvent failure = h.start();
    EXPECT_EQ(failure.title, "Kestrane Could Not Set Up");
    EXPECT_EQ(failure.message,
              "This copy of Kestrane is missing files required for setup. Please download Kestrane "
              "again.");
    EXPECT_EQ(failure.details, "installer-manifest.json is missing from the release app bundle.");
  }
  {
    Harness h;
    writeFile(h.world.support() / "Logs", "a file where a folder belongs");
    ScreenEvent failure = h.start();
    EXPECT_EQ(failure.title, "Kestrane Could Not Start");
    EXPECT_EQ(failure.message, "Kestrane could not prepare its local files.");
    EXPECT_FALSE(failure.details.empty());
  }
}

// Every port of the app's range is taken: nothing starts. The range here is two ports of the
// test's own, so that no other program's start on this machine is disturbed.
TEST(Startup, EveryPortTakenStartsNoProcess) {
  auto listenOn = [](int port) {
    return UniqueFd(kestrane::testing::listen_loopback(static_cast<uint16_t>(port)));
  };
  // The system picks a free first port; the second is held here or by someone else already.
  UniqueFd first = listenOn(0);
  ASSERT_TRUE(first.valid());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(first.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const int port = ntohs(bound.sin_port);
  UniqueFd second = listenOn(port + 1);
  EXPECT_FALSE(findFreeLoopbackPort(port, port + 1));

  Harness h;
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), false);
  h.world.installManifest(set.manifest);
  h.controller =
      std::make_unique<AppController>(AppServices{h.screens, h.main, h.workspace, h.codeSigning},
                                      h.world.paths, READINESS_LIMIT, BackendPorts{port, port + 1});
  ScreenEvent failure = h.start();
  EXPECT_EQ(failure.title, "Kestrane Could Not Start");
  EXPECT_EQ(
      failure.message,
      "Kestrane could not start its local assistant. Try closing other local apps, then retry.");
  EXPECT_EQ(failure.details, "no free localhost port in " + std::to_string(port) + "-" +
                                 std::to_string(port + 1) + ".");
  EXPECT_FALSE(fs::exists(h.world.runtime() / "arguments.txt"));
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Shutdown, FiftyLaunchesLeaveNoDescriptorOrZombie) {
  Harness h;
  const std::size_t before = openDescriptors();
  const int port = 0;  // the fake listens wherever the system puts it
  for (int i = 0; i < 50; ++i) {
    auto process = h.controller->launchBackend(port);
    h.controller->stopBackend(nullptr);
    // Stopped at once, it may not have set up its own handling of SIGTERM yet.
    ASSERT_TRUE(process->terminationStatus()) << "cycle " << i;
  }
  EXPECT_EQ(openDescriptors(), before);
  siginfo_t info{};
  const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE(rc != 0 || info.si_pid == 0) << "a child was left unreaped";
}

TEST(Shutdown, AfterTheMainLoopEndsOnlyTheNamedProcessIsEnded) {
  Harness h;
  const int port = 0;
  auto process = h.controller->launchBackend(port);
  h.main.stop();
  // No take is possible: the named process is terminated, nothing waits for the loop.
  h.controller->stopBackend(process);
  EXPECT_TRUE(process->terminationStatus());
  EXPECT_FALSE(process->isRunning());
  h.controller->stopBackend(nullptr);  // nothing named, nothing taken
}

// The real backend reaches the chat; a second app of the same user (no session bus keeps
// it from starting) meets that backend holding the chats and says so.
TEST(Startup, TheRealBackendWithTheTinyModel) {
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  if (!fixtures || !fs::exists(fs::path(fixtures) / "gemma4-tiny")) GTEST_SKIP() << "no fixtures";
  fs::path model;
  for (const auto& e : fs::directory_iterator(fs::path(fixtures) / "gemma4-tiny")) {
    if (e.path().extension() == ".gguf") model = e.path();
  }
  Harness h(std::nullopt);
  fs::create_directories(h.world.runtime().parent_path());
  fs::create_directory_symlink(KESTRANE_REAL_RUNTIME, h.world.runtime());
  auto set = testing::installModelSet(h.world.temp / "scratch", h.world.support(), false, model);
  h.world.installManifest(set.manifest);
  ScreenEvent chat = h.start();
  ASSERT_EQ(chat.kind, "chat") << chat.message << "\n" << chat.details;
  auto process = h.server();

  Harness second(std::nullopt);
  second.world.paths = h.world.paths;
  second.makeController(READINESS_LIMIT);
  ScreenEvent refused = second.start();
  EXPECT_EQ(refused.title, "Kestrane Is Already Running") << refused.message << "\n"
                                                          << refused.details;
  EXPECT_NE(refused.details.find(" is in use by another backend."), std::string::npos)
      << refused.details;
  second.quit();
  EXPECT_TRUE(process->isRunning());
  h.quit();
  // The pipe closes and SIGTERM follows at once; the backend has no SIGTERM handler of its
  // own, so either may end it, but it never needs SIGKILL.
  ASSERT_TRUE(process->terminationStatus());
  EXPECT_TRUE(*process->terminationStatus() == 0 || *process->terminationStatus() == 128 + SIGTERM)
      << readFile(h.log());
}

}  // namespace
}  // namespace kestrane

namespace kestrane {
namespace {

TEST(Shutdown, QuitDuringSetupCancelsTheInstaller) {
  Harness h;
  prepareSupportFolders(h.world.support());
  KSLoadedManifest loaded = loadInstallerManifestBytes(json_dumps(testing::goodManifestJson()),
                                                       testing::APP_VERSION, testing::RUNTIME_ABI);
  auto installer = std::make_shared<KSModelInstaller>(loaded, h.world.support(), h.world.runtime(),
                                                      testing::RUNTIME_ABI);
  h.main.call([&] {
    h.controller->setModelInstaller(installer);
    h.controller->applicationWillTerminate();
  });
  try {
    installer->install([](const KSInstallerProgress&) {});
    FAIL() << "a cancelled setup must not run";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::cancelled);
  }
}

}  // namespace
}  // namespace kestrane
