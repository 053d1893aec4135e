/*
 * Tests how the desktop app prepares, starts and ends its local backend. The environment and
 * command line are compared as plain values; after that, real child processes show the token
 * handed over on a pipe, the log appended and the process ended. settingsFor() roots one settings
 * object in a temporary folder, and the environment test and the start tests build on it.
 * RunningFake starts a child by hand and waits for its first line, so a termination test begins
 * with a child that is already up. The last test holds loopback ports itself and then searches for
 * a free one.
 */
#include "desktop/app/backend_launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "backend/common/text.h"
#include "desktop/app/health_check.h"
#include "tests/desktop/app/app_fixture.h"
#include "tests/support/http_test_client.h"
#include "tests/support/patience.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Splits at the first '=', so a value may contain further ones. emplace() refuses a key it already
// holds, so a variable listed twice fails the test instead of replacing the earlier value unseen.
// An entry without '=' is reported and then kept as both key and value, because npos + 1 wraps to
// 0.
std::map<std::string, std::string> asMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> map;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    EXPECT_NE(eq, std::string::npos) << entry;
    EXPECT_TRUE(map.emplace(entry.substr(0, eq), entry.substr(eq + 1)).second) << entry;
  }
  return map;
}

// Only names folders below root and creates none of them, so a test that needs a file there has to
// write it first. The models stay unset until a test assigns them.
BackendLaunchSettings settingsFor(const fs::path& root) {
  BackendLaunchSettings s;
  s.runtimeRoot = root / "runtime";
  s.supportRoot = root / "support";
  s.home = root / "home";
  s.tmpDir = root / "tmp";
  s.port = 8790;
  // Of these entries only LANG is expected to reach the backend. The environment test wants MODEL
  // and DRAFT_MODEL from the installed set, a fixed PATH instead of /opt/bin, and no
  // KESTRANE_DESKTOP_TOKEN at all.
  s.appEnvironment = {{"LANG", "de_DE.UTF-8"},
                      {"MODEL", "/app/model"},
                      {"DRAFT_MODEL", "/app/drafter"},
                      {"KESTRANE_DESKTOP_TOKEN", "leak"},
                      {"PATH", "/opt/bin"}};
  return s;
}

TEST(BackendEnvironment, SeventeenVariablesBuiltFromNothing) {
  TempDir temp;
  BackendLaunchSettings s = settingsFor(temp.path());
  KSInstalledModels models;
  models.target = "/s/Models/Sets/x/target";
  models.drafter = "/s/Models/Sets/x/drafter";
  s.models = models;
  auto env = asMap(backendEnvironment(s));
  // The whole map is compared, so an additional variable, such as one that slipped through from
  // the app's environment, fails as surely as a missing or wrong one.
  const std::map<std::string, std::string> expected = {
      {"HOME", s.home.string()},
      {"LANG", "de_DE.UTF-8"},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"TMPDIR", s.tmpDir.string()},
      {"OPEN_BROWSER", "0"},
      {"AUTO_WEB", "1"},
      {"HOST", "127.0.0.1"},
      {"PORT", "8790"},
      {"GEMMA_APP_HOME", s.supportRoot.string()},
      {"CHAT_DB", (s.supportRoot / "chats/gemma4_chats.sqlite").string()},
      {"SEARCH_TRACE_DIR", (s.supportRoot / "search-traces").string()},
      {"HF_HOME", (s.supportRoot / "Caches/HuggingFace").string()},
      {"MODEL", "/s/Models/Sets/x/target"},
      {"MODEL_LABEL", "Kestrane Local"},
      {"DRAFT_MODEL", "/s/Models/Sets/x/drafter"},
      {"DRAFT_KIND", "mtp"},
      {"DRAFT_BLOCK_SIZE", "4"},
  };
  EXPECT_EQ(env, expected);

  // The first pass never assigned these two fields and got "mtp" and "4". Once assigned they go
  // through as given, the number as decimal text.
  s.models->draftKind = "eagle3";
  s.models->draftBlockSize = 7;
  env = asMap(backendEnvironment(s));
  EXPECT_EQ(env["DRAFT_KIND"], "eagle3");
  EXPECT_EQ(env["DRAFT_BLOCK_SIZE"], "7");

  s.models->drafter.reset();
  env = asMap(backendEnvironment(s));
  // The size has to be checked before the lookups below, because operator[] adds a missing key and
  // would hide its absence. Still 17 means the three draft variables stay in the environment
  // without a drafter.
  EXPECT_EQ(env.size(), 17u);
  EXPECT_EQ(env["DRAFT_MODEL"], "");
  EXPECT_EQ(env["DRAFT_KIND"], "");
  EXPECT_EQ(env["DRAFT_BLOCK_SIZE"], "");

  s.models.reset();
  // With no installed models the five model variables drop out, 17 - 5 = 12, and the app's own
  // MODEL does not take their place. LANG stays in the count because it falls back to a default
  // when the app has none.
  s.appEnvironment.erase("LANG");
  env = asMap(backendEnvironment(s));
  EXPECT_EQ(env.size(), 12u);
  EXPECT_EQ(env["LANG"], "en_US.UTF-8");
  EXPECT_FALSE(env.count("MODEL"));
}

// Takes one folder through three states in order: empty, with a script, then with an executable
// beside the script. Each step relies on the files left by the step before.
TEST(BackendCommand, ExecutableThenDevelopmentScriptThenAnError) {
  TempDir temp;
  const fs::path runtime = temp / "runtime";
  fs::create_directories(runtime);
  // A try block instead of EXPECT_THROW, so that the message can be compared, including the folder
  // it names.
  try {
    backendCommand(runtime, 8765);
    FAIL() << "no backend should be an error";
  } catch (const ShellError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Bundled backend is missing or not executable: " + runtime.string());
  }

  writeFile(runtime / "gemma4_fast_web.sh", "#!/bin/bash\n");
  fs::permissions(runtime / "gemma4_fast_web.sh", fs::perms::owner_all);
  ChildProcessLaunch script = backendCommand(runtime, 8777);
  EXPECT_EQ(script.executable, "/bin/bash");
  // The script is run through bash, so its path comes first and the six options follow, seven
  // arguments in all.
  EXPECT_EQ(script.arguments,
            (std::vector<std::string>{(runtime / "gemma4_fast_web.sh").string(), "--host",
                                      "127.0.0.1", "--port", "8777", "--desktop-token-stdin",
                                      "--desktop-parent-stdin"}));
  EXPECT_EQ(script.workingDirectory, runtime.string());

  // A file with the right name but no execute bit does not count, so the script is still chosen.
  // Once the bit is set, the executable wins although the script is still there.
  writeFile(runtime / "KestraneBackend", "not executable");
  EXPECT_EQ(backendCommand(runtime, 8777).executable, "/bin/bash");
  fs::permissions(runtime / "KestraneBackend", fs::perms::owner_all);
  ChildProcessLaunch direct = backendCommand(runtime, 8777);
  EXPECT_EQ(direct.executable, (runtime / "KestraneBackend").string());
  // One fewer than for the script: the executable's path is the program itself and is not repeated
  // among the arguments.
  EXPECT_EQ(direct.arguments.size(), 6u);
}

// The fake backend started by hand with its output on a pipe, so a test can wait for its
// first line.
struct RunningFake {
  // Members are destroyed in reverse order, so the folder, which is the child's working directory,
  // has to come first here to outlive the process object and the pipes.
  TempDir temp;
  std::unique_ptr<BackendProcess> process;
  PipeEnds input;
  PipeEnds output;

  explicit RunningFake(const std::string& mode) {
    // Written before the launch, so the file is in the child's working directory from its first
    // moment.
    writeFile(temp / "fake-mode", mode);
    input = makeCloexecPipe();
    output = makeCloexecPipe();
    ChildProcessLaunch launch;
    launch.executable = KESTRANE_FAKE_BACKEND;
    launch.arguments = {"--port", "0"};
    launch.workingDirectory = temp.path().string();
    launch.stdinFd = input.readEnd.get();
    launch.stdoutFd = output.writeEnd.get();
    process = std::make_unique<BackendProcess>(launch);
    // The parent must drop its own copy of the write end. While that stays open, a child that died
    // without a word would never cause end of file, and the read loop below would block for good.
    output.writeEnd.reset();
    writeTokenLine(makeSessionToken(), input, false);
    // Read one byte at a time to stop exactly at the line feed. If the child ends early, read()
    // returns 0, the loop stops and the expectation below fails with whatever had arrived.
    std::string line;
    char c;
    while (::read(output.readEnd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    EXPECT_NE(line.find("started"), std::string::npos) << line;
  }
};

TEST(TerminateProcess, KillsAChildThatIgnoresTermAboutOneSecondLater) {
  RunningFake fake("ignore-term");
  const auto start = std::chrono::steady_clock::now();
  terminateProcess(*fake.process, TERMINATION_GRACE);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A child ended by a signal reports 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(fake.process->terminationStatus(), 128 + SIGKILL);
  // Only a lower bound is checked: the child must have had its grace period before the kill, while
  // a busy machine may take longer without failing the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_FALSE(fake.process->isRunning());
}

TEST(TerminateProcess, AChildThatEndsOnEndOfFileNeedsNoSignal) {
  RunningFake fake("ok");
  // The pipe is close-on-exec, so the child holds no copy of this end, and closing it here gives
  // the child end of file on its standard input.
  fake.input.writeEnd.reset();
  ASSERT_TRUE(fake.process->waitForExit(testing::PATIENCE));
  terminateProcess(*fake.process, TERMINATION_GRACE);  // returns at once: already ended
  EXPECT_EQ(fake.process->terminationStatus(), 0);
  terminateProcess(*fake.process, TERMINATION_GRACE);  // and again: nothing left to do
}

TEST(TokenLine, OneFrameOf65BytesAndAClearErrorWhenTheReaderHasGone) {
  PipeEnds pipe = makeCloexecPipe();
  // writeTokenLine() closes the read end it is given, as a parent does once the child has its own.
  // The duplicate plays the child's part and keeps a reader on the pipe.
  const int reader = ::dup(pipe.readEnd.get());
  writeTokenLine(std::string(64, 'c'), pipe, false);
  EXPECT_FALSE(pipe.readEnd.valid());
  EXPECT_TRUE(pipe.writeEnd.valid());
  // Larger than the frame, so a byte too many would show in the count: 64 characters and a line
  // feed make 65.
  char frame[80];
  EXPECT_EQ(::read(reader, frame, sizeof frame), 65);
  EXPECT_EQ(std::string(frame, 65), std::string(64, 'c') + "\n");
  ::close(reader);

  PipeEnds broken = makeCloexecPipe();
  // Nothing else holds this read end, so the error shows that it is closed before the write and
  // not after. The write end is closed too when the write fails.
  EXPECT_THROW(writeTokenLine(std::string(64, 'c'), broken, false), std::system_error);
  EXPECT_FALSE(broken.writeEnd.valid());
}

TEST(StartBackend, DevelopmentScriptGetsSevenArgumentsAndTheLogIsAppended) {
  TempDir temp;
  BackendLaunchSettings s = settingsFor(temp.path());
  // The script writes arguments.txt by a relative name, so finding it in the runtime folder also
  // proves the working directory. Its cat runs until standard input ends, so "parent gone" can
  // appear only after the liveness pipe is closed.
  writeFile(s.runtimeRoot / "gemma4_fast_web.sh",
            "#!/bin/bash\necho \"$(basename \"$0\") run with $# options\"\nprintf '%s\\n' \"$@\" > "
            "arguments.txt\nread -r token\necho \"token of ${#token} characters\"\ncat "
            ">/dev/null\necho \"parent gone\"\n");
  fs::permissions(s.runtimeRoot / "gemma4_fast_web.sh", fs::perms::owner_all);
  writeFile(s.supportRoot / "Logs/kestrane-desktop.log", "earlier output\n");

  std::vector<std::shared_ptr<BackendProcess>> toTerminate;
  LaunchedBackend launched =
      startBackend(s, makeSessionToken(), [&](auto child) { toTerminate.push_back(child); });
  EXPECT_TRUE(toTerminate.empty());
  // Has to come before wait(): with the pipe still open the script's cat would never end, and
  // neither would the wait.
  launched.livenessPipe.reset();
  EXPECT_EQ(launched.process->wait(), 0);
  const std::string log = readFile(s.supportRoot / "Logs/kestrane-desktop.log");
  EXPECT_EQ(log,
            "earlier output\ngemma4_fast_web.sh run with 6 options\ntoken of 64 characters\nparent "
            "gone\n");
  // The start offset is the log's size before this launch, 15 bytes here, so what this run wrote
  // can be told from earlier output.
  EXPECT_EQ(launched.logStart, std::string("earlier output\n").size());
  EXPECT_EQ(readFile(s.runtimeRoot / "arguments.txt"),
            "--host\n127.0.0.1\n--port\n8790\n--desktop-token-stdin\n--desktop-parent-stdin\n");
}

// The backend's line when another backend holds the chat database, as a whole line naming
// this database (its control characters escaped as the backend prints them).
TEST(BackendOutput, SaysTheChatDatabaseIsInUseOnlyInTheBackendsOwnLine) {
  // The path holds a real tab, byte 9, which the expected line shows as the four characters \x09.
  const fs::path database = "/home/a\tb/.local/share/Kestrane/chats/gemma4_chats.sqlite";
  const std::string line =
      "Chat database /home/a\\x09b/.local/share/Kestrane/chats/gemma4_chats.sqlite is in use by "
      "another backend.";
  struct Case {
    std::string output;
    bool inUse;
  };
  // The line may stand anywhere in the output, and also last without a line feed. Text in front of
  // it, a lost full stop or another database's path make it a different line.
  for (const Case& c : std::vector<Case>{
           {line + "\n", true},
           {"fake backend started\n" + line + "\nmore\n", true},
           {line, true},
           {"", false},
           {"Chat database /elsewhere/chats.sqlite is in use by another backend.\n", false},
           {"Note: " + line + "\n", false},
           {line.substr(0, line.size() - 1) + "\n", false},
       }) {
    EXPECT_EQ(reportsChatDatabaseInUse(c.output, database), c.inUse) << c.output;
  }
}

TEST(StartBackend, AFailedHandOverClosesEverythingAndLeavesTheChildToTheCaller) {
  TempDir temp;
  BackendLaunchSettings s = settingsFor(temp.path());
  // Ends before reading its standard input: the token write finds no reader.
  writeFile(s.runtimeRoot / "KestraneBackend", "#!/bin/sh\nexec 0<&-\nexit 3\n");
  fs::permissions(s.runtimeRoot / "KestraneBackend", fs::perms::owner_all);
  std::shared_ptr<BackendProcess> handed;
  // The child may or may not have closed its input before the write; either way nothing
  // is recorded and a failure hands the child over.
  try {
    LaunchedBackend launched = startBackend(s, makeSessionToken(), [&](auto c) { handed = c; });
    launched.livenessPipe.reset();
    EXPECT_EQ(launched.process->wait(), 3);
  } catch (const std::system_error& error) {
    // Reached when the child closed its input before the token was written. The callback must then
    // have received the child, because no LaunchedBackend came back through which it could be
    // ended.
    EXPECT_EQ(error.code().value(), EPIPE);
    ASSERT_TRUE(handed);
    terminateProcess(*handed, TERMINATION_GRACE);
    EXPECT_EQ(handed->terminationStatus(), 3);
  }
}

TEST(PortProbe, SkipsBoundPortsAndGivesNoneWhenAllAreTaken) {
  std::vector<UniqueFd> held;
  auto take = [&](int port) {
    // If another program already has the port, the descriptor is invalid and not kept. The port is
    // taken all the same, so the checks below still hold.
    UniqueFd fd(kestrane::testing::listen_loopback(static_cast<uint16_t>(port)));
    if (fd.valid()) held.push_back(std::move(fd));
  };
  const int first = *findFreeLoopbackPort(31000, 40000);
  take(first);
  take(first + 1);
  auto next = findFreeLoopbackPort(first, first + 5);
  ASSERT_TRUE(next);
  // With first = 31000, ports 31000 and 31001 are taken, so a search from 31000 to 31005 must give
  // 31002 or higher, and one from 31000 to 31001 must give none.
  EXPECT_GE(*next, first + 2);
  EXPECT_FALSE(findFreeLoopbackPort(first, first + 1));
}

}  // namespace
}  // namespace kestrane
