// The built Kestrane program end to end on a virtual X screen: a throw-away app bundle
// holding the real executable and the fake backend, driven with the keyboard (xdotool) and
// looked at through screenshots (ImageMagick's import).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <future>

#include "backend/common/text.h"
#include "tests/desktop/app/app_fixture.h"
#include "tests/desktop/app/desktop_entry_check.h"
#include "tests/desktop/gtk/screen_look.h"
#include "tests/desktop/installer/payload_server.h"
#include "tests/support/child_under_test.h"
#include "tests/support/http_test_client.h"
#include "tests/support/ordinary_user.h"

namespace kestrane {
namespace {

using namespace kestrane::testing;

// The fake page's background (the fake backend's stylesheet).
constexpr const char* PAGE_COLOUR = "#1e9e5a";

// Waits until `file` holds `text`, woken by changes in its folder.
bool waitForFileText(const fs::path& file, const std::string& text) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, file.parent_path().c_str(),
                      IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + EVENT_LIMIT;
  bool found = false;
  while (!(found = readFile(file).find(text) != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{watch, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  return found;
}

std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    ::pclose(pipe);
  }
  return output;
}

// Share of the screenshot's pixels within a few percent of `colour`.
double shareOf(const fs::path& image, const std::string& colour) {
  const std::string share =
      run("convert '" + image.string() + "' -alpha off -fuzz 4% -fill '#ffffff' -opaque '" +
          colour + "' -fill '#000000' +opaque '#ffffff' -format '%[fx:mean]' info: 2>&1");
  return std::atof(share.c_str());
}

// The screen (or the window `what` names) as a user sees it, saved in the test's output
// folder.
fs::path screenshot(const std::string& name, const std::string& what = "-window root") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path folder = fs::path(KESTRANE_TEST_OUTPUT) / info->name();
  fs::create_directories(folder);
  const fs::path file = folder / (name + ".png");
  fs::remove(file);
  run("import " + what + " '" + file.string() + "' 2>&1");
  EXPECT_TRUE(fs::exists(file)) << "no screenshot " << file;
  return file;
}

// Every file under `folder` that holds `secret`.
std::vector<fs::path> filesHolding(const fs::path& folder, const std::string& secret) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_regular_file(ignored) && readFile(it->path()).find(secret) != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

// The tiny test model, when the fixtures are built.
std::optional<fs::path> tinyModel() {
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  std::error_code ignored;
  if (!fixtures) return std::nullopt;
  for (const auto& e : fs::directory_iterator(fs::path(fixtures) / "gemma4-tiny", ignored)) {
    if (e.path().extension() == ".gguf") return e.path();
  }
  return std::nullopt;
}

// A bundle with the built Kestrane and the fake backend, and the folders of its user.
struct AppUnderTest {
  TempDir temp;
  fs::path home = temp / "home";
  fs::path data = temp / "data";
  fs::path cache = temp / "cache";
  fs::path bundle;
  std::unique_ptr<ChildUnderTest> app;
  // Set over the environment the app is started with.
  std::map<std::string, std::string> extraEnvironment;

  // `homeName`: the user's home folder, inside the test's folder. `model`: a model file to
  // install, served by the real backend in place of the fake.
  explicit AppUnderTest(const fs::path& place, const std::string& homeName = "home",
                        const std::optional<fs::path>& model = std::nullopt) {
    home = temp / homeName;
    fs::create_directories(home);
    bundle = makeAppBundle(temp / place, fs::path(KESTRANE_FAKE_BACKEND));
    if (model) {
      fs::remove_all(runtime());
      fs::create_directory_symlink(KESTRANE_REAL_RUNTIME, runtime());
    }
    fs::copy_file(KESTRANE_APP_EXECUTABLE, bundle / "Contents/MacOS/Kestrane",
                  fs::copy_options::overwrite_existing);
    const fs::path resources = bundle / "Contents/Resources";
    fs::create_directories(resources / "Legal");
    fs::copy_file(fs::path(KESTRANE_BUNDLE_RESOURCES) / "Kestrane.svg", resources / "Kestrane.svg");
    fs::copy_file(fs::path(KESTRANE_BUNDLE_RESOURCES) / "Legal/THIRD_PARTY_NOTICES.txt",
                  resources / "Legal/THIRD_PARTY_NOTICES.txt");
    auto set = installModelSet(temp / "scratch", data / "Kestrane", false, model);
    writeFile(resources / "installer-manifest.json", set.manifest);
  }
  ~AppUnderTest() {
    if (app) app->send_signal(SIGTERM);
    if (app) app->wait_exit(EVENT_LIMIT);
  }
  fs::path runtime() const { return bundle / "Contents/Resources/GemmaRuntime"; }
  fs::path log() const { return data / "Kestrane/Logs/kestrane-desktop.log"; }
  // `wrapper`: a program line the app is started through (its path comes last).
  void start(const std::vector<std::string>& wrapper = {}) {
    auto environment = base_environment();
    environment["HOME"] = home.string();
    environment["XDG_DATA_HOME"] = data.string();
    environment["XDG_CACHE_HOME"] = cache.string();
    environment["XDG_CONFIG_HOME"] = (temp / "config").string();
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE", "GDK_BACKEND",
                             "ASAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    environment["LANG"] = "C.UTF-8";
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    const std::string executable = (bundle / "Contents/MacOS/Kestrane").string();
    if (wrapper.empty()) {
      app = std::make_unique<ChildUnderTest>(executable, std::vector<std::string>{}, environment);
    } else {
      std::vector<std::string> arguments(wrapper.begin() + 1, wrapper.end());
      arguments.push_back(executable);
      app = std::make_unique<ChildUnderTest>(wrapper.front(), arguments, environment);
    }
  }
  // Waits until the app's window is on screen.
  void waitForWindow() {
    const std::string found =
        run("xdotool search --sync --onlyvisible --pid " + std::to_string(app->pid()) + " 2>&1");
    ASSERT_FALSE(found.empty());
  }
  void quitWithKeyboard() { run("xdotool key --clearmodifiers ctrl+q 2>&1"); }
  // Waits until the app says it shows the screen titled `title`.
  bool waitForScreen(const std::string& title) {
    return app->wait_for_stderr("Kestrane: showing \"" + title + "\"", EVENT_LIMIT);
  }
  // Sizes the window (by default to its smallest size) and looks at it until it reads as a
  // screen with a title, text and `buttons` buttons (the window takes a moment to draw at its
  // new size). Empty when it does, else what was wrong with the last screenshot, saved as
  // `name`.png.
  std::string lookAtWindow(const std::string& name, std::size_t buttons, int width = 860,
                           int height = 580) {
    const std::string window = strip(run("xdotool search --sync --onlyvisible --pid " +
                                         std::to_string(app->pid()) + " 2>/dev/null | head -n 1"));
    run("xdotool windowsize " + window + " " + std::to_string(width) + " " +
        std::to_string(height) + " 2>&1");
    std::string problems = "no screenshot";
    fs::path shot;
    for (int attempt = 0; attempt < 50 && !problems.empty(); ++attempt) {
      shot = screenshot(name, "-window " + window);
      GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
      if (!image) continue;
      const int drawnWidth = gdk_pixbuf_get_width(image);
      const int drawnHeight = gdk_pixbuf_get_height(image);
      problems = drawnWidth == width && drawnHeight == height
                     ? screenProblems(image, buttons)
                     : "drawn at " + std::to_string(drawnWidth) + "x" + std::to_string(drawnHeight);
      g_object_unref(image);
    }
    return problems.empty() ? problems : problems + " in " + shot.string();
  }
};

TEST(AppWindow, ReachesTheChatKeepsItsSecretsOffTheDiskAndQuitsWithCtrlQ) {
  AppUnderTest t("Applications");
  t.start();
  const fs::path requests = t.runtime() / "requests.txt";
  ASSERT_TRUE(waitForFileText(requests, "/page.css")) << readFile(requests) << "\n"
                                                      << t.app->stderr_text() << "\n"
                                                      << readFile(t.log());
  EXPECT_EQ(readFile(requests), "/ token=1 cookie=0\n/page.css token=0 cookie=1\n");

  // The page replaces the launch screen once it has loaded; the page's own colour then
  // fills the window.
  t.waitForWindow();
  fs::path shot;
  bool shown = false;
  for (int attempt = 0; attempt < 100 && !shown; ++attempt) {
    // Each screenshot takes a moment; the page is usually up by the first one.
    shot = screenshot("chat");
    shown = shareOf(shot, PAGE_COLOUR) > 0.5;
  }
  EXPECT_TRUE(shown) << "the page's colour covers only " << shareOf(shot, PAGE_COLOUR) << " of "
                     << shot;
  EXPECT_LT(shareOf(shot, "#000000"), 0.4) << shot;
  EXPECT_TRUE(t.app->wait_for_stderr("Kestrane: showing the chat", EVENT_LIMIT))
      << t.app->stderr_text();

  const std::string token = strip(readFile(t.runtime() / "token.txt"));
  ASSERT_EQ(token.size(), 64u);
  const std::string backendLine = readFile(t.log());
  const std::size_t at = backendLine.find("fake backend ");
  ASSERT_NE(at, std::string::npos) << backendLine;
  const pid_t backend = std::atoi(backendLine.c_str() + at + 13);
  ASSERT_GT(backend, 0);
  const std::string cookie = "fakesession" + std::to_string(backend) + "c00kie";
  for (const fs::path& folder : {t.data, t.cache, t.home}) {
    EXPECT_EQ(filesHolding(folder, token), std::vector<fs::path>{}) << folder;
    EXPECT_EQ(filesHolding(folder, cookie), std::vector<fs::path>{}) << folder;
  }

  t.quitWithKeyboard();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value()) << "Ctrl+Q did not end the app";
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
  EXPECT_NE(
      readFile(t.log()).find("fake backend " + std::to_string(backend) + ": parent gone, exiting"),
      std::string::npos)
      << readFile(t.log());
  EXPECT_NE(::kill(backend, 0), 0) << "the backend outlived the app";
}

TEST(AppWindow, ARefusedFirstLoadEndsOnTheErrorScreen) {
  AppUnderTest t("Applications");
  // The backend starts and answers its health checks, then stops listening.
  writeFile(t.runtime() / "fake-mode", "no-page\n");
  t.start();
  ASSERT_TRUE(t.waitForScreen("Kestrane Could Not Open")) << t.app->stderr_text() << "\n"
                                                          << readFile(t.log());
  t.waitForWindow();
  EXPECT_EQ(t.lookAtWindow("could-not-open", 2), "");  // Retry, Details...
  EXPECT_EQ(t.lookAtWindow("could-not-open-default-size", 2, 1200, 820), "");
  EXPECT_EQ(t.app->stderr_text().find("showing the chat"), std::string::npos);
  t.quitWithKeyboard();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
}

// Processes whose environment names `home` as HOME: the app and everything it started
// (the installer's tools run with the support folder as their HOME).
std::vector<pid_t> processesOfHome(const fs::path& home) {
  std::vector<pid_t> found;
  const std::string entry = "HOME=" + home.string();
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = readFile(process.path() / "environ");
    std::size_t at = 0;
    while (at < environ.size()) {
      const std::size_t end = environ.find('\0', at);
      if (environ.compare(at, end - at, entry) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// Waits for a process that is not our child to end, woken by its pidfd.
bool waitForEnd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd event{fd, POLLIN, 0};
  const int ready = ::poll(&event, 1, static_cast<int>(EVENT_LIMIT.count() * 1000));
  ::close(fd);
  return ready > 0;
}

std::string describeProcesses(const fs::path& home) {
  std::string text;
  for (pid_t pid : processesOfHome(home)) {
    std::error_code error;
    text += std::to_string(pid) + " " +
            fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).string() +
            "\n";
  }
  return text;
}

// The process of `home` whose program is `executable`.
std::optional<pid_t> processRunning(const fs::path& home, const fs::path& executable) {
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(executable, error);
  for (pid_t pid : processesOfHome(home)) {
    const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
    if (!error && exe == wanted) return pid;
  }
  return std::nullopt;
}

// Ends every process of `home` when it goes (the app's copy is not the test's child and
// holds the test's pipes).
struct EndProcessesOf {
  fs::path home;
  ~EndProcessesOf() {
    for (pid_t left : processesOfHome(home)) ::kill(left, SIGTERM);
    for (pid_t left : processesOfHome(home)) waitForEnd(left);
  }
};

// What keeps the process `pid` from running on its own: a session of its own, and standard
// streams that are not the test's pipes. Empty when it does.
std::string detachmentProblems(pid_t pid) {
  std::string problems;
  if (::getsid(pid) != pid) problems += "it shares session " + std::to_string(::getsid(pid)) + "\n";
  for (int fd : {0, 1, 2}) {
    std::error_code error;
    const fs::path stream = fs::read_symlink(
        fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), error);
    if (stream != "/dev/null") {
      problems += "its descriptor " + std::to_string(fd) + " is " + stream.string() + "\n";
    }
  }
  return problems;
}

// A D-Bus session bus of the test's own, started through `wrapper` (its program line): the
// app is one instance on it.
struct SessionBus {
  std::unique_ptr<ChildUnderTest> daemon;
  std::string address;

  explicit SessionBus(std::vector<std::string> wrapper = {}) {
    for (const char* part :
         {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
      wrapper.push_back(part);
    }
    daemon = std::make_unique<ChildUnderTest>(
        wrapper.front(), std::vector<std::string>(wrapper.begin() + 1, wrapper.end()),
        base_environment());
    if (daemon->wait_for_stdout("\n", EVENT_LIMIT)) address = strip(daemon->stdout_text());
  }
  ~SessionBus() {
    daemon->send_signal(SIGTERM);
    daemon->wait_exit(EVENT_LIMIT);
  }
};

TEST(AppWindow, FromDownloadsItMovesItselfAndTheCopyStarts) {
  AppUnderTest t("home/Downloads");
  EndProcessesOf cleanup{t.home};
  t.start();
  ASSERT_TRUE(t.waitForScreen("Move Kestrane to ~/.local/lib/kestrane")) << t.app->stderr_text();
  t.waitForWindow();
  EXPECT_EQ(t.lookAtWindow("move-prompt-default-size", 2, 1200, 820), "");
  EXPECT_EQ(t.lookAtWindow("move-prompt", 2), "");  // Move to ... and Open, Quit
  const fs::path shot = fs::path(KESTRANE_TEST_OUTPUT) /
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() /
                        "move-prompt.png";
  EXPECT_LT(shareOf(shot, PAGE_COLOUR), 0.05) << shot;  // no chat from Downloads
  EXPECT_FALSE(fs::exists(t.runtime() / "arguments.txt"));

  // Return answers "Move to ~/.local/lib/kestrane and Open": the app copies itself, starts
  // the copy and quits.
  run("xdotool key --clearmodifiers Return 2>&1");
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value()) << t.app->stderr_text();
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
  const fs::path copy = t.home / ".local/lib/kestrane/Kestrane.app";
  const fs::path program = copy / "Contents/MacOS/Kestrane";
  const auto started = processRunning(t.home, program);
  ASSERT_TRUE(started) << t.app->stderr_text() << describeProcesses(t.home);
  EXPECT_EQ(detachmentProblems(*started), "");
  // The copy is a whole app: it starts its own backend and reaches the chat.
  EXPECT_TRUE(waitForFileText(copy / "Contents/Resources/GemmaRuntime/requests.txt", "/page.css"))
      << readFile(t.log());
  EXPECT_FALSE(fs::exists(t.runtime() / "requests.txt"));
  for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
    EXPECT_EQ(entry.path(), copy) << "left behind";
  }

  const fs::path launcher = t.data / "applications/kestrane.desktop";
  const fs::path icon = desktopEntryString(launcher, "Icon");
  EXPECT_EQ(icon, copy / "Contents/Resources/Kestrane.svg") << readFile(launcher);
  EXPECT_TRUE(fs::is_regular_file(icon)) << readFile(launcher);

  ::kill(*started, SIGTERM);
  EXPECT_TRUE(waitForEnd(*started));
  for (pid_t left : processesOfHome(t.home)) EXPECT_TRUE(waitForEnd(left));
  // The menu entry starts the copy's program.
  makeArgumentPrinter(program);
  EXPECT_EQ(argumentsLaunchedBy(launcher), std::vector<std::string>{program.string()})
      << readFile(launcher);
}

// An ordinary user, whom read-only folders stop, with a home whose path holds a space, % and
// ', runs the app from its Downloads folder, every folder of the bundle 0555 (as on read-only
// media), on a session bus. The copy is made, keeps the folders' modes, takes over as the one
// instance in a session of its own; starting the original again then brings the copy
// forward, and the copy's menu entry starts its program.
TEST(AppWindow, AnOrdinaryUserMovesAReadOnlyBundleOutOfDownloads) {
  if (const std::string why = cannotBecomeOrdinaryUser(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> asUser = ordinaryUserWrapper();
  SessionBus bus(asUser);
  ASSERT_FALSE(bus.address.empty()) << bus.daemon->stderr_text();
  AppUnderTest t("it's 100% home/Downloads", "it's 100% home");
  EndProcessesOf cleanup{t.home};
  OwnerAccessOnExit restore{t.temp.path()};
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
  setFolderModes(t.bundle, readOnly);
  fs::create_directories(t.temp / "runtime");
  fs::permissions(t.temp / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(t.log().parent_path());  // the folder the wait for the log watches
  giveToOrdinaryUser(t.temp.path());
  t.extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
  t.extraEnvironment["XDG_RUNTIME_DIR"] = (t.temp / "runtime").string();
  t.start(asUser);
  ASSERT_TRUE(t.waitForScreen("Move Kestrane to ~/.local/lib/kestrane")) << t.app->stderr_text();
  t.waitForWindow();
  run("xdotool key --clearmodifiers Return 2>&1");
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value()) << t.app->stderr_text();
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
  EXPECT_EQ(t.app->stderr_text().find("Move Kestrane in Your File Manager"), std::string::npos)
      << t.app->stderr_text();

  const fs::path copy = t.home / ".local/lib/kestrane/Kestrane.app";
  const fs::path program = copy / "Contents/MacOS/Kestrane";
  const auto started = processRunning(t.home, program);
  ASSERT_TRUE(started) << t.app->stderr_text() << describeProcesses(t.home);
  EXPECT_EQ(detachmentProblems(*started), "");
  EXPECT_TRUE(waitForFileText(t.log(), "fake backend ")) << readFile(t.log());
  for (const auto& entry : fs::recursive_directory_iterator(t.bundle)) {
    const fs::path copied = copy / entry.path().lexically_relative(t.bundle);
    EXPECT_EQ(fs::symlink_status(copied).permissions(), entry.symlink_status().permissions())
        << copied;
  }
  EXPECT_EQ(fs::status(copy).permissions(), readOnly);

  const fs::path launcher = t.data / "applications/kestrane.desktop";
  EXPECT_EQ(desktopEntryProblems(launcher), "") << readFile(launcher);

  t.start(asUser);
  const auto again = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(again.has_value()) << t.app->stderr_text();
  EXPECT_EQ(*again, 0) << t.app->stderr_text();
  EXPECT_EQ(t.app->stderr_text().find("Kestrane: showing"), std::string::npos)
      << t.app->stderr_text();
  EXPECT_EQ(processRunning(t.home, program), started);

  ::kill(*started, SIGTERM);
  EXPECT_TRUE(waitForEnd(*started));
  for (pid_t left : processesOfHome(t.home)) EXPECT_TRUE(waitForEnd(left));
  makeArgumentPrinter(program);
  EXPECT_EQ(argumentsLaunchedBy(launcher), std::vector<std::string>{program.string()})
      << readFile(launcher);
}

// The program's first visible window, waited for (up to the event limit).
std::string visibleWindowOf(pid_t pid) {
  return strip(run("timeout " + std::to_string(EVENT_LIMIT.count()) +
                   " xdotool search --sync --onlyvisible --pid " + std::to_string(pid) +
                   " 2>/dev/null | head -n 1"));
}

// On a session bus the app is one instance: a second start brings the running window
// forward (here: back onto the screen) and ends with status 0, and no second backend starts.
TEST(AppWindow, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << bus.daemon->stderr_text();
  AppUnderTest t("Applications");
  t.extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
  t.start();
  ASSERT_TRUE(t.app->wait_for_stderr("Kestrane: showing the chat", EVENT_LIMIT))
      << t.app->stderr_text() << readFile(t.log());
  std::unique_ptr<ChildUnderTest> first = std::move(t.app);
  const std::string window = visibleWindowOf(first->pid());
  ASSERT_FALSE(window.empty());
  run("xdotool windowunmap --sync " + window + " 2>&1");
  EXPECT_EQ(strip(run("xdotool search --onlyvisible --pid " + std::to_string(first->pid()) +
                      " 2>/dev/null")),
            "");

  t.start();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value()) << t.app->stderr_text();
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
  EXPECT_EQ(t.app->stderr_text().find("Kestrane: showing"), std::string::npos)
      << t.app->stderr_text();
  EXPECT_EQ(visibleWindowOf(first->pid()), window);

  const std::string log = readFile(t.log());
  EXPECT_EQ(log.find("fake backend "), log.rfind("fake backend ")) << log;
  std::vector<pid_t> backends;
  for (pid_t pid : processesOfHome(t.home)) {
    std::error_code error;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).filename() ==
        "KestraneBackend") {
      backends.push_back(pid);
    }
  }
  EXPECT_EQ(backends.size(), 1u) << describeProcesses(t.home);

  first->send_signal(SIGTERM);
  const auto ended = first->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0) << first->stderr_text();
}

// Without a session bus every start is an instance of its own. A second one, with the model
// installed and the real backend, meets the first app's backend holding the chats: its
// window says that another Kestrane uses them (with Retry and Details...), not that it could
// not start, and the first app keeps its backend.
TEST(AppWindow, ASecondInstanceWithoutASessionBusSaysAnotherHoldsTheChats) {
  const auto model = tinyModel();
  if (!model) GTEST_SKIP() << "no tiny model: build kestrane_fixtures";
  AppUnderTest t("Applications", "home", model);
  t.start();
  ASSERT_TRUE(t.app->wait_for_stderr("Kestrane: showing the chat", EVENT_LIMIT))
      << t.app->stderr_text() << readFile(t.log());
  std::unique_ptr<ChildUnderTest> first = std::move(t.app);
  const auto backend = processRunning(t.home, fs::path(KESTRANE_REAL_RUNTIME) / "KestraneBackend");
  ASSERT_TRUE(backend) << describeProcesses(t.home);

  t.start();
  ASSERT_TRUE(t.waitForScreen("Kestrane Is Already Running"))
      << t.app->stderr_text() << readFile(t.log());
  EXPECT_EQ(t.app->stderr_text().find("Could Not Start"), std::string::npos)
      << t.app->stderr_text();
  t.waitForWindow();
  EXPECT_EQ(t.lookAtWindow("chats-in-use", 2), "");  // Retry, Details...
  t.app->send_signal(SIGTERM);
  const auto second = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 0) << t.app->stderr_text();
  EXPECT_EQ(processRunning(t.home, fs::path(KESTRANE_REAL_RUNTIME) / "KestraneBackend"), backend);

  first->send_signal(SIGTERM);
  const auto ended = first->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0) << first->stderr_text();
  EXPECT_TRUE(waitForEnd(*backend));
}

// The bundle the build assembled, started on a fresh home, offers to set up its model.
TEST(AppWindow, TheBuiltBundleOffersSetupOnAFreshHome) {
  AppUnderTest t("Applications");
  t.bundle = KESTRANE_APP_BUNDLE;
  fs::remove_all(t.data);
  t.start();
  ASSERT_TRUE(t.waitForScreen("Set Up Kestrane")) << t.app->stderr_text();
  t.waitForWindow();
  EXPECT_EQ(t.lookAtWindow("setup-offer", 2), "");  // Continue, Quit
  EXPECT_EQ(t.lookAtWindow("setup-offer-default-size", 2, 1200, 820), "");
  t.quitWithKeyboard();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
}

// Another program takes the backend's port after the app found it free and before the
// backend binds it: the app starts the backend again on the next free port and reaches the
// chat there.
TEST(AppWindow, APortTakenBeforeTheBackendBindsItIsLeftForTheNext) {
  AppUnderTest t("Applications");
  writeFile(t.runtime() / "fake-mode", "wait-gate\n");
  const fs::path gate = t.runtime() / "port-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  t.start();
  // The open returns once the backend waits at the gate, its arguments written.
  auto opening = std::async(std::launch::async,
                            [&] { return UniqueFd(::open(gate.c_str(), O_WRONLY | O_CLOEXEC)); });
  if (opening.wait_for(EVENT_LIMIT) != std::future_status::ready) {
    UniqueFd unblock(::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    FAIL() << "the backend never reached the gate: " << t.app->stderr_text();
  }
  UniqueFd writer = opening.get();
  const std::string arguments = readFile(t.runtime() / "arguments.txt");
  const std::size_t at = arguments.find("--port\n");
  ASSERT_NE(at, std::string::npos) << arguments;
  const int taken = std::atoi(arguments.c_str() + at + 7);
  UniqueFd holder(kestrane::testing::listen_loopback(static_cast<uint16_t>(taken)));
  ASSERT_TRUE(holder.valid());
  writeFile(t.runtime() / "fake-mode", "ok\n");
  writer.reset();

  ASSERT_TRUE(t.app->wait_for_stderr("Kestrane: showing the chat", EVENT_LIMIT))
      << t.app->stderr_text() << readFile(t.log());
  const std::string log = readFile(t.log());
  EXPECT_NE(log.find("port " + std::to_string(taken) + " is in use"), std::string::npos) << log;
  const std::string now = readFile(t.runtime() / "arguments.txt");
  const int used = std::atoi(now.c_str() + now.find("--port\n") + 7);
  EXPECT_GT(used, taken) << now;
  EXPECT_NE(readFile(t.runtime() / "requests.txt").find("/page.css"), std::string::npos);
  t.quitWithKeyboard();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
}

TEST(AppWindow, StartAndQuitCyclesLeaveNoProcessBehind) {
  AppUnderTest t("Applications");
  const fs::path requests = t.runtime() / "requests.txt";
  for (int cycle = 1; cycle <= 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    fs::remove(requests);
    t.start();
    ASSERT_TRUE(waitForFileText(requests, "/page.css")) << readFile(t.log());
    t.app->send_signal(cycle % 2 ? SIGTERM : SIGINT);
    const auto status = t.app->wait_exit(EVENT_LIMIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << t.app->stderr_text();
    t.app.reset();
    // The backend, WebKit's helpers and anything else the app started end with it.
    for (pid_t left : processesOfHome(t.home)) {
      EXPECT_TRUE(waitForEnd(left))
          << "process " << left << " outlived the app: "
          << readFile(fs::path("/proc") / std::to_string(left) / "cmdline");
    }
  }
}

// Quitting while a payload downloads: the server sends the first bytes and then holds the
// reply. The app reaches it as a user's would, by name and through the system's trust store:
// it runs in a user and mount namespace whose hosts file and certificate bundle name the
// server. Ctrl+Q and SIGTERM each end the app with status 0, curl and its supervisor end
// with it, and the saved bytes stay for the next run.
TEST(AppWindow, QuittingWhileDownloadingEndsCleanlyAndKeepsThePartial) {
  PayloadServer server;
  const std::string body(300000, 'k');
  server.put("/target.zip", body);
  Json manifest = goodManifestJson();
  Json payload = goodPayloadJson("target");
  payload["url"] = server.url("/target.zip");
  payload["archive_size_bytes"] = body.size();
  manifest["payloads"] = Json::array({payload});
  manifest["minimum_free_space_bytes"] = 2 * (body.size() + 300);
  const std::pair<const char*, std::function<void(AppUnderTest&)>> quits[] = {
      {"Ctrl+Q", [](AppUnderTest& t) { t.quitWithKeyboard(); }},
      {"SIGTERM", [](AppUnderTest& t) { t.app->send_signal(SIGTERM); }},
  };
  int trickles = 0;
  for (const auto& [name, quit] : quits) {
    SCOPED_TRACE(name);
    AppUnderTest t("Applications");
    fs::remove_all(t.data / "Kestrane");  // nothing installed: start-up offers the setup
    writeFile(t.bundle / "Contents/Resources/installer-manifest.json", json_dumps(manifest));
    const fs::path hosts = t.temp / "hosts";
    writeFile(hosts, "127.0.0.1 localhost models.test\n::1 localhost\n");
    const int sentBefore = static_cast<int>(server.requests().size());
    server.script({Serve::trickle}, 100000);
    t.start({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c",
             "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" "
             "/etc/ssl/certs/ca-certificates.crt && exec \"$2\"",
             hosts.string(), server.caFile()});
    if (!t.waitForScreen("Set Up Kestrane")) {
      const std::string said = t.app->stderr_text();
      if (said.find("unshare:") != std::string::npos || said.find("mount:") != std::string::npos) {
        GTEST_SKIP() << "namespaces refused here: " << said;
      }
      FAIL() << said;
    }
    t.waitForWindow();
    run("xdotool key --clearmodifiers Return 2>&1");  // Continue
    ASSERT_TRUE(t.waitForScreen("Setting up Kestrane")) << t.app->stderr_text();
    ASSERT_TRUE(server.waitTrickling(++trickles)) << t.app->stderr_text();
    ASSERT_EQ(static_cast<int>(server.requests().size()), sentBefore + 1);
    const fs::path partial =
        t.data / "Kestrane/Downloads/.payloads-v1" /
        ("sha256-" + hexOf('a') + "-" + std::to_string(body.size()) + ".zip.part");
    ASSERT_TRUE(waitForFileText(partial, std::string(1000, 'k'))) << "no saved bytes";

    quit(t);
    const auto status = t.app->wait_exit(EVENT_LIMIT);
    ASSERT_TRUE(status.has_value()) << name << " did not end the app";
    EXPECT_EQ(*status, 0) << t.app->stderr_text();
    EXPECT_EQ(t.app->stderr_text().find("showing \"Set Up Kestrane\"", 0),
              t.app->stderr_text().rfind("showing \"Set Up Kestrane\""))
        << "the offer came back while quitting: " << t.app->stderr_text();
    t.app.reset();
    // Every process of the setup run (curl, its supervisor and the supervisor's timer) has
    // ended by the time the app has.
    for (const fs::path& home : {t.home, t.data / "Kestrane"}) {
      for (pid_t left : processesOfHome(home)) {
        ADD_FAILURE() << "process " << left << " outlived the app: "
                      << readFile(fs::path("/proc") / std::to_string(left) / "cmdline");
      }
    }
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GE(fs::file_size(partial), 1000u);
    EXPECT_LE(fs::file_size(partial), 100000u);
  }
}

// Opens the app's Acknowledgements window from the menu bar with the keyboard (F10 opens the
// first menu: About, then Acknowledgements).
void openAcknowledgementsWithKeyboard() {
  run("xdotool key --clearmodifiers F10 2>&1");
  run("xdotool key --clearmodifiers Down Down Return 2>&1");
}

// Ctrl+Q works in every window of the app: from the Acknowledgements window it ends the app.
TEST(AppWindow, CtrlQInTheAcknowledgementsWindowQuits) {
  AppUnderTest t("Applications");
  fs::remove_all(t.data / "Kestrane");  // nothing installed: the setup offer, and no backend
  t.start();
  ASSERT_TRUE(t.waitForScreen("Set Up Kestrane")) << t.app->stderr_text();
  t.waitForWindow();
  openAcknowledgementsWithKeyboard();
  const std::string found =
      strip(run("xdotool search --sync --onlyvisible --name "
                "'^Kestrane Acknowledgements$' 2>/dev/null | head -n 1"));
  ASSERT_FALSE(found.empty()) << t.app->stderr_text();
  run("xdotool windowfocus --sync " + found + " 2>&1");
  screenshot("acknowledgements-focused");
  t.quitWithKeyboard();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value()) << "Ctrl+Q in the Acknowledgements window did not end the app";
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
}

// A desktop whose file manager offers no D-Bus service: folders open in the application set
// for them, here a script that notes what it was given.
struct FolderHandler {
  fs::path opened;
  explicit FolderHandler(const AppUnderTest& t) : opened(t.temp / "opened.txt") {
    const fs::path script = t.temp / "files.sh";
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    writeFile(t.data / "applications/kestrane-test-files.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Files\nExec=" + script.string() +
                  " %U\nMimeType=inode/directory;\n");
    writeFile(t.temp / "config/mimeapps.list",
              "[Default Applications]\ninode/directory=kestrane-test-files.desktop\n");
  }
};

// A file where the app's folder belongs: the prompt says what is there, and showing the
// problem opens the folder that holds that file, never the file itself.
TEST(AppWindow, AFileWhereTheAppFolderBelongsIsNamedAndItsFolderOpened) {
  AppUnderTest t("home/Downloads");
  EndProcessesOf cleanup{t.home};
  const fs::path blocking = t.home / ".local/lib/kestrane";
  writeFile(blocking, "my notes\n");
  FolderHandler handler(t);
  t.start();
  ASSERT_TRUE(t.waitForScreen("Move Kestrane to ~/.local/lib/kestrane")) << t.app->stderr_text();
  t.waitForWindow();
  EXPECT_EQ(t.lookAtWindow("file-in-the-way", 2), "");  // Show Problem in File Manager, Quit
  run("xdotool key --clearmodifiers Return 2>&1");
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
  ASSERT_TRUE(waitForFileText(handler.opened, "\n")) << t.app->stderr_text();
  // GIO hands a local folder over as a path or as a file URI.
  std::string opened = readFile(handler.opened);
  if (opened.rfind("file://", 0) == 0) opened.erase(0, 7);
  EXPECT_EQ(opened, (t.home / ".local/lib").string() + "\n");
  EXPECT_EQ(readFile(blocking), "my notes\n");
}

// The move fails on a read-only folder: the screen says so in words, and its Details show
// what the system reported.
TEST(AppWindow, AMoveRefusedByAReadOnlyFolderIsExplainedInWords) {
  AppUnderTest t("home/Downloads");
  EndProcessesOf cleanup{t.home};
  const fs::path applications = t.home / ".local/lib/kestrane";
  fs::create_directories(applications);
  t.start({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c",
           "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\"",
           applications.string()});
  if (!t.waitForScreen("Move Kestrane to ~/.local/lib/kestrane")) {
    const std::string said = t.app->stderr_text();
    if (said.find("unshare:") != std::string::npos || said.find("mount:") != std::string::npos) {
      GTEST_SKIP() << "namespaces refused here: " << said;
    }
    FAIL() << said;
  }
  t.waitForWindow();
  run("xdotool key --clearmodifiers Return 2>&1");  // Move to ... and Open
  ASSERT_TRUE(t.waitForScreen("Move Kestrane in Your File Manager")) << t.app->stderr_text();
  // Show Kestrane in File Manager, Open ~/.local/lib/kestrane, Details..., Quit
  EXPECT_EQ(t.lookAtWindow("move-refused", 4), "");
  EXPECT_TRUE(fs::is_empty(applications));
  t.quitWithKeyboard();
  const auto status = t.app->wait_exit(EVENT_LIMIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << t.app->stderr_text();
}

}  // namespace
}  // namespace kestrane
