// Runs the real KestraneBackend from a temporary packaged runtime folder (a copy of the
// binary, web/index.html and a model folder), the way the desktop app starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/common/clock.h"
#include "backend/common/health_proof.h"
#include "backend/common/json.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/core/chat_answer_marks.h"
#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"
#include "backend/server/http_server.h"
#include "tests/support/child_under_test.h"
#include "tests/support/http_test_client.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/patience.h"
#include "tests/support/private_mounts.h"
#include "tests/support/short_chats.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::ChildUnderTest;
using testing::http_exchange;
using testing::PATIENCE;
using testing::request_text;
using testing::UNDER_THREAD_SANITIZER;

// Crowds of more clients than the backend's request slots, whose answers take minutes to
// make under ThreadSanitizer.
constexpr auto CROWD_PATIENCE = UNDER_THREAD_SANITIZER ? 1200s : 300s;

const std::string TOKEN(64, 'a');
const std::string CHALLENGE = std::string(32, '0') + std::string(32, 'f');

class BackendExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(KESTRANE_BACKEND_EXE, exe());
    std::filesystem::create_directories(root() / "web");
    std::ofstream(root() / "web" / "index.html") << "<!doctype html><p>page</p>";
    std::filesystem::create_directories(model());
    port_ = testing::free_local_port();
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path exe() const { return root() / "KestraneBackend"; }
  std::filesystem::path model() const { return root() / "models" / "gemma-4-e4b-it-4bit"; }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto e = testing::base_environment();
    e["OPEN_BROWSER"] = "0";
    e["WARM_MODEL"] = "0";
    // A sanitizer build's child reports as the test does, with the same suppressions.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) e["TSAN_OPTIONS"] = tsan;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::unique_ptr<ChildUnderTest> start(std::vector<std::string> args,
                                        std::map<std::string, std::string> extra = {}) {
    return std::make_unique<ChildUnderTest>(exe().string(), args, env(std::move(extra)));
  }

  std::vector<std::string> desktop_args() const {
    return {"--host",
            "127.0.0.1",
            "--port",
            std::to_string(port_),
            "--desktop-token-stdin",
            "--desktop-parent-stdin"};
  }

  testing::HttpReply get(const std::string& target, std::vector<std::string> extra = {},
                         const std::string* host = nullptr,
                         std::chrono::milliseconds timeout = PATIENCE) {
    return http_exchange(port_, request_text("GET", target, port_, extra, "", host), timeout);
  }

  // A backend on `db` asked for `target` by more clients than the 512 requests it handles at
  // once, none of which reads a byte: /api/health keeps answering 200 until every one of them
  // has its answer coming (or has been dropped), and after they have gone; the backend then
  // stops cleanly, with no report from a sanitizer build. A server that let the crowd take
  // every slot would hold health until the crowd's 60 s write time-out dropped a client, past
  // the patience here.
  void expect_health_beside_clients_that_never_read(const std::filesystem::path& db,
                                                    const std::string& target) {
    const auto patience = UNDER_THREAD_SANITIZER ? 40s : 20s;
    // This process holds one end of every connection.
    raise_open_file_limit();
    auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
    ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", patience)) << child->stderr_text();
    const std::string ask = request_text("GET", target, port_);
    std::vector<int> unread;
    for (int i = 0; i < 520; ++i) {
      unread.push_back(testing::connect_loopback(port_));
      ASSERT_EQ(::send(unread.back(), ask.data(), ask.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(ask.size()));
    }
    auto all_answered = [&] {
      for (int fd : unread) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) != 1) return false;
      }
      return true;
    };
    const auto limit = std::chrono::steady_clock::now() + CROWD_PATIENCE;
    bool answered = false;
    for (int round = 0; !answered || round < 3; ++round) {
      answered = answered || all_answered();
      auto health = get("/api/health", {}, nullptr, patience);
      ASSERT_EQ(health.status, 200) << target << ", round " << round;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << target;
    }
    for (int fd : unread) ::close(fd);
    EXPECT_EQ(get("/api/health", {}, nullptr, patience).status, 200) << target;
    child->send_signal(SIGINT);
    EXPECT_EQ(child->wait_exit(PATIENCE), 0) << target;
    expect_no_sanitizer_report(*child, target);
  }

  // A ThreadSanitizer build's backend reports no race on its standard error.
  static void expect_no_sanitizer_report(ChildUnderTest& child, const std::string& where) {
    const std::string errors = child.stderr_text();
    const size_t report = errors.find("WARNING: ThreadSanitizer");
    EXPECT_EQ(report, std::string::npos) << where << "\n"
                                         << errors.substr(std::min(report, errors.size()));
  }

  testing::TempDir dir_;
  uint16_t port_ = 0;
};

TEST_F(BackendExecutable, BuildInfoPrintsOneSortedCompactRecordWithoutReadingStdin) {
  auto child = start({"--build-info"});  // stdin stays open and is never written
  ASSERT_EQ(child->wait_exit(PATIENCE), 0);
  std::string out = child->stdout_text();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.find(' '), std::string::npos);
  JsonParse parsed = json_loads(out);
  ASSERT_TRUE(parsed.ok) << out;
  std::vector<std::string> keys;
  for (auto it = parsed.value.begin(); it != parsed.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(parsed.value["schema_version"], 1);
  EXPECT_EQ(parsed.value["product"], "KestraneBackend");
  EXPECT_TRUE(parsed.value.contains("minimum_macos"));
  EXPECT_TRUE(parsed.value.contains("running_architecture"));
}

TEST_F(BackendExecutable, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out_part;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--build-info", "--port", "9000"}, {}, 2, "", "error: unknown option --build-info\n"},
      {{"--help"}, {}, 0, "Local localhost web UI for Gemma 4 llama.cpp", ""},
      {{"--s", "x"}, {}, 2, "", "ambiguous"},
      // A bad environment value ends start-up before the command line is looked at.
      {{"--port", "9000"},
       {{"PORT", "abc"}},
       2,
       "",
       "KestraneBackend: error: PORT must be an integer from 0 to 65535, got 'abc'\n"},
      {{"--build-info"},
       {{"JUDGMENT_MAX_TOKENS", "1e3"}},
       2,
       "",
       "KestraneBackend: error: JUDGMENT_MAX_TOKENS must be an integer, got '1e3'\n"},
      {{"--model", "/nonexistent/model"},
       {},
       1,
       "",
       "Model directory not found: /nonexistent/model"},
      {{"--model", "/etc/passwd"},
       {},
       1,
       "",
       "Model path is not a model folder or .gguf file: /etc/passwd\n"},
      {{"--desktop-parent-stdin"},
       {},
       2,
       "",
       "Invalid desktop parent-liveness transport: desktop token stdin is required."},
  };
  for (const auto& c : cases) {
    auto child = start(c.args, c.env);
    ASSERT_EQ(child->wait_exit(PATIENCE), c.status) << c.args.front() << "\n"
                                                    << child->stderr_text();
    EXPECT_NE(child->stdout_text().find(c.out_part), std::string::npos) << c.args.front();
    EXPECT_NE(child->stderr_text().find(c.err_part), std::string::npos) << child->stderr_text();
  }
}

// The same refusal, word for word and with the same status, from either source; the
// server never starts.
TEST_F(BackendExecutable, RefusedValuesEndStartUpAlikeFromTheCommandLineAndTheEnvironment) {
  struct Case {
    std::string option, variable, value, message;
  };
  const std::vector<Case> cases = {
      {"--port", "PORT", "abc", "PORT must be an integer from 0 to 65535, got 'abc'"},
      {"--search-provider", "SEARCH_PROVIDER", "bing",
       "SEARCH_PROVIDER must be one of duckduckgo, brave, searxng, got 'bing'"},
      {"--top-p", "TOP_P", "0", "TOP_P must be a number above 0 and at most 1, got '0'"},
      {"--kv-bits", "KV_BITS", "6", "KV_BITS must be 4 or 8, got '6'"},
  };
  for (const auto& c : cases) {
    auto by_option = start({c.option, c.value, "--port", std::to_string(port_)});
    auto by_variable = start({"--port", std::to_string(port_)}, {{c.variable, c.value}});
    ASSERT_EQ(by_option->wait_exit(PATIENCE), 2) << c.option << "\n" << by_option->stderr_text();
    ASSERT_EQ(by_variable->wait_exit(PATIENCE), 2) << c.variable << "\n"
                                                   << by_variable->stderr_text();
    const std::string err = by_option->stderr_text();
    EXPECT_EQ(by_variable->stderr_text(), err);
    const std::string last = "KestraneBackend: error: " + c.message + "\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    EXPECT_EQ(err.rfind("usage: KestraneBackend", 0), 0u);
    EXPECT_EQ(by_option->stdout_text() + by_variable->stdout_text(), "");
  }
}

TEST_F(BackendExecutable, PortZeroBindsAFreePortAndAnnouncesIt) {
  auto child = start({"--port", "0"});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C to stop.\n", PATIENCE)) << child->stderr_text();
  const std::string out = child->stdout_text();
  const std::string prefix = "Brindle web app running at http://127.0.0.1:";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const std::string port_text = out.substr(prefix.size(), out.find('\n') - prefix.size());
  const long long port = std::stoll(port_text);
  ASSERT_GT(port, 0) << out;
  ASSERT_LE(port, 65535);
  auto health = http_exchange(static_cast<uint16_t>(port),
                              request_text("GET", "/api/health", static_cast<uint16_t>(port)));
  EXPECT_EQ(health.status, 200);
  child->send_signal(SIGINT);
  EXPECT_EQ(child->wait_exit(PATIENCE), 0);
}

// A SEARXNG_URL with a user name or password is not used, and the start says so in one line
// that does not repeat the address; any other address, or another provider, starts without it.
TEST_F(BackendExecutable, SearxngAddressWithCredentialsIsToldAtStart) {
  const std::string told =
      "Warning: SEARXNG_URL is not used: it holds a user name or password, which are never "
      "sent.\n";
  struct Case {
    std::string provider;
    std::string url;
    bool unused;
  };
  const std::vector<Case> cases = {
      {"searxng", "http://kestrel:hunter2@127.0.0.1:9", true},
      {"searxng", "https://kestrel@searx.lan/", true},
      {"searxng", "http://127.0.0.1:9/", false},
      {"duckduckgo", "http://kestrel:hunter2@127.0.0.1:9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.url);
    auto child = start({"--port", "0"}, {{"SEARCH_PROVIDER", c.provider}, {"SEARXNG_URL", c.url}});
    ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C to stop.\n", PATIENCE))
        << child->stderr_text();
    const std::string err = child->stderr_text();
    EXPECT_EQ(err.find(told) != std::string::npos, c.unused) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    child->send_signal(SIGINT);
    EXPECT_EQ(child->wait_exit(PATIENCE), 0);
    EXPECT_EQ(child->stderr_text(), err);
  }
}

TEST_F(BackendExecutable, AModelFileIsAcceptedAsTheModel) {
  const auto file = root() / "models" / "one.gguf";
  std::ofstream(file) << "not really a model";
  auto child = start({"--port", std::to_string(port_), "--model", file.string()});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C to stop.\n", PATIENCE)) << child->stderr_text();
  EXPECT_NE(child->stdout_text().find("(" + file.string() + ")"), std::string::npos);
  child->send_signal(SIGINT);
  EXPECT_EQ(child->wait_exit(PATIENCE), 0);
}

TEST_F(BackendExecutable, MissingPageIsReportedWithItsFullPath) {
  std::filesystem::remove(root() / "web" / "index.html");
  auto child = start({"--port", std::to_string(port_)});
  ASSERT_EQ(child->wait_exit(PATIENCE), 1);
  EXPECT_NE(
      child->stderr_text().find("Static UI missing: " + (root() / "web" / "index.html").string()),
      std::string::npos);
}

// The refusal says how to choose another port, whichever way this one was chosen, with an
// example that was free when it looked: here the next port is held too. An IPv6 host is
// written in brackets.
TEST_F(BackendExecutable, PortInUseEndsWithStatusOneAndNoAnnouncement) {
  const std::vector<uint16_t> held_ports = {port_, static_cast<uint16_t>(port_ + 1)};
  std::vector<int> held;
  for (int family : {AF_INET, AF_INET6}) {
    for (uint16_t port : held_ports) {
      const int fd = testing::listen_loopback(port, family);
      // Another program holding it serves as well.
      ASSERT_TRUE(fd >= 0 || errno == EADDRINUSE) << port << ": " << std::strerror(errno);
      if (fd >= 0) held.push_back(fd);
    }
  }
  const std::string port = std::to_string(port_);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string shown;  // the address as the refusal names it
  };
  const std::vector<Case> cases = {
      {{"--port", port}, {}, "127.0.0.1:" + port},
      {{}, {{"PORT", port}}, "127.0.0.1:" + port},
      {{"--host", "::1", "--port", port}, {}, "[::1]:" + port},
      {{"--host", "[::1]"}, {{"PORT", port}}, "[::1]:" + port},
  };
  const Regex refusal(
      "KestraneBackend: cannot bind (.*): Address already in use; another program is using "
      "that port: choose another with --port or PORT \\(for example --port ([0-9]+)\\)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto child = start(c.args, c.env);
    EXPECT_EQ(child->wait_exit(PATIENCE), 1);
    EXPECT_EQ(child->stdout_text(), "");
    const std::string err = child->stderr_text();
    const std::optional<RegexMatch> said = refusal.fullmatch(err);
    ASSERT_TRUE(said) << err;
    EXPECT_EQ(said->group(1), c.shown);
    const std::optional<long long> suggested = parse_int(said->group(2));
    ASSERT_TRUE(suggested) << err;
    EXPECT_GE(*suggested, 1);
    EXPECT_LE(*suggested, 65535);
    for (uint16_t taken : held_ports) EXPECT_NE(*suggested, taken) << err;
  }
  for (int fd : held) ::close(fd);
}

TEST_F(BackendExecutable, AHostThatDoesNotResolveIsToldInTheResolversWords) {
  // Whatever this machine's resolver says about the name, the backend must say the same.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo("nosuchhost.invalid", "80", &hints, &list);
  if (list != nullptr) ::freeaddrinfo(list);
  ASSERT_NE(rc, 0);
  ASSERT_NE(rc, EAI_SYSTEM);
  auto child = start({"--host", "nosuchhost.invalid", "--port", std::to_string(port_)});
  EXPECT_EQ(child->wait_exit(PATIENCE), 1);
  EXPECT_EQ(child->stdout_text(), "");
  EXPECT_EQ(child->stderr_text(), std::string("KestraneBackend: cannot resolve host "
                                              "nosuchhost.invalid: ") +
                                      ::gai_strerror(rc) + "\n");
}

TEST_F(BackendExecutable, AnnouncesServesAndStopsOnInterrupt) {
  auto child = start({"--port", std::to_string(port_)});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C to stop.\n", PATIENCE)) << child->stderr_text();
  EXPECT_EQ(child->stdout_text(),
            "Brindle web app running at http://127.0.0.1:" + std::to_string(port_) +
                "\nModel: Gemma 4 E4B 4-bit (" + model().string() + ")\nPress Ctrl+C to stop.\n");
  auto health = get("/api/health");
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  child->send_signal(SIGINT);
  ASSERT_EQ(child->wait_exit(PATIENCE), 0);
  std::string out = child->stdout_text();
  EXPECT_EQ(out.substr(out.size() - 18), "\nStopping server.\n");
}

// A chat a failed turn of an earlier run made and could not delete goes at the next start;
// an empty chat the user asked for and a turn's chat that holds its turn stay.
TEST_F(BackendExecutable, AStartRemovesTheChatsFailedTurnsLeft) {
  const std::filesystem::path db = root() / "chats.sqlite";
  std::int64_t left = 0, asked_for = 0, answered = 0;
  {
    ChatStore store(db);
    left = store.create_thread_for_turn();
    asked_for = store.create_thread();
    answered = store.create_thread_for_turn();
    store.save_turn(answered, "Hello", "Hi there.");
  }
  auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  ChatStore store(db);
  EXPECT_FALSE(store.get_thread(left).has_value());
  EXPECT_TRUE(store.get_thread(asked_for).has_value());
  EXPECT_TRUE(store.get_thread(answered).has_value());
  child->send_signal(SIGINT);
  EXPECT_EQ(child->wait_exit(PATIENCE), 0);
}

// A chat a failed turn left that a turn of another program (a terminal client) is answering
// into stays at the start; the other left chats go.
TEST_F(BackendExecutable, AStartLeavesALeftChatAnotherProgramIsAnsweringInto) {
  const std::filesystem::path db = root() / "chats.sqlite";
  std::int64_t answered = 0, left = 0;
  {
    ChatStore store(db);
    answered = store.create_thread_for_turn();
    left = store.create_thread_for_turn();
  }
  ChatBeingAnswered answering(db, answered, PATIENCE);
  auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  ChatStore store(db);
  EXPECT_TRUE(store.get_thread(answered).has_value());
  EXPECT_FALSE(store.get_thread(left).has_value());
  child->send_signal(SIGINT);
  EXPECT_EQ(child->wait_exit(PATIENCE), 0);
}

// A marks path that is not a plain file of the backend's own is told once at the start, on
// one line naming it and what it is, and left as it is: the start and every later
// housekeeping delete no chat (a dangling link makes nothing where it points).
TEST_F(BackendExecutable, AMarksPathThatIsNotAFileOfItsOwnIsToldOnceAndKeepsEveryChat) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& marks, const std::filesystem::path& db)> make;
    std::string what;
    bool only_as_root = false;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to the database",
       [](const auto& marks, const auto& db) { std::filesystem::create_symlink(db, marks); },
       "is a symbolic link"},
      {"a hard link to the database",
       [](const auto& marks, const auto& db) { std::filesystem::create_hard_link(db, marks); },
       "is the chat database itself"},
      {"a dangling symbolic link",
       [](const auto& marks, const auto&) {
         std::filesystem::create_symlink(marks.parent_path() / "made-here", marks);
       },
       "is a symbolic link"},
      {"a named pipe",
       [](const auto& marks, const auto&) { ASSERT_EQ(::mkfifo(marks.c_str(), 0600), 0); },
       "is a named pipe"},
      {"a folder", [](const auto& marks, const auto&) { std::filesystem::create_directory(marks); },
       "is a folder"},
      {"another user's file",
       [](const auto& marks, const auto&) {
         std::ofstream(marks) << "";
         ASSERT_EQ(::chown(marks.c_str(), testing::ORDINARY_UID, testing::ORDINARY_GID), 0);
       },
       "belongs to another user", /*only_as_root=*/true},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.only_as_root && !testing::runningAsRoot()) continue;
    const std::filesystem::path db = root() / ("case" + std::to_string(folder++)) / "chats.sqlite";
    std::int64_t awaiting = 0, old_empty = 0;
    {
      ChatStore store(db);
      awaiting = store.create_thread_for_turn();
      old_empty = store.create_thread();
      SqliteConnection conn(db);
      auto age = conn.prepare("UPDATE threads SET created_at = ?");
      age.bind(1, iso_timestamp_s(std::chrono::system_clock::now() - 2h));
      age.run();
    }
    const std::filesystem::path marks = db.string() + "-answering";
    c.make(marks, db);
    struct stat before {};
    ASSERT_EQ(::lstat(marks.c_str(), &before), 0);

    auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
    ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
    EXPECT_EQ(get("/api/chats").status, 200);
    EXPECT_EQ(get("/api/chats").status, 200);
    EXPECT_TRUE(ChatStore(db).get_thread(awaiting).has_value());
    EXPECT_TRUE(ChatStore(db).get_thread(old_empty).has_value());
    child->send_signal(SIGINT);
    EXPECT_EQ(child->wait_exit(PATIENCE), 0);

    const std::string line = "Warning: " + marks.string() + " " + c.what +
                             "; empty chats are not cleared away until it is a plain file of "
                             "your own.\n";
    const std::string errors = child->stderr_text();
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find(marks.string()), errors.rfind(marks.string())) << errors;
    struct stat after {};
    ASSERT_EQ(::lstat(marks.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(std::filesystem::exists(db.parent_path() / "made-here"));
  }
}

// Under umask 022 the backend makes a new database and its marks file readable by this user
// alone, and makes a marks file an earlier release left readable by others private.
TEST_F(BackendExecutable, TheDatabaseAndItsMarksFileArePrivateUnderUmask022) {
  struct Umask {
    mode_t was = ::umask(022);
    ~Umask() { ::umask(was); }
  } umask_022;
  const std::filesystem::path fresh = root() / "fresh" / "chats.sqlite";
  const std::filesystem::path earlier = root() / "earlier" / "chats.sqlite";
  ChatStore(earlier).create_thread();
  const std::filesystem::path earlier_marks = earlier.string() + "-answering";
  std::ofstream(earlier_marks) << "";
  std::filesystem::permissions(earlier_marks, std::filesystem::perms(0644));
  struct Case {
    std::filesystem::path db;
    std::vector<std::filesystem::path> private_files;
  };
  const std::vector<Case> cases = {
      {fresh, {fresh, fresh.string() + "-answering"}},
      {earlier, {earlier_marks}},
  };
  for (const Case& c : cases) {
    auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", c.db.string()}});
    ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
    for (const std::filesystem::path& file : c.private_files) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    child->send_signal(SIGINT);
    EXPECT_EQ(child->wait_exit(PATIENCE), 0);
  }
}

// Another connection holds the write lock (reads still go on) beside an empty chat over an
// hour old: the chat list is answered with the chats it read, and once the lock has gone a
// later list takes the old chat.
TEST_F(BackendExecutable, AChatListUnderAnotherWritersLockIsAnsweredWithItsChats) {
  const std::filesystem::path db = root() / "chats.sqlite";
  std::int64_t answered = 0, old_empty = 0;
  {
    ChatStore store(db);
    answered = store.create_thread("Answered");
    store.save_turn(answered, "Hello", "Hi there.");
    old_empty = store.create_thread();
    SqliteConnection conn(db);
    auto age = conn.prepare("UPDATE threads SET created_at = ? WHERE thread_id = ?");
    age.bind(1, iso_timestamp_s(std::chrono::system_clock::now() - 2h)).bind(2, old_empty);
    age.run();
  }
  auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  auto listed_ids = [](const testing::HttpReply& reply) {
    const Json listed = json_loads(reply.body).value;
    std::vector<std::int64_t> ids;
    if (!listed.is_object() || !listed.contains("chats")) return ids;
    for (const Json& chat : listed["chats"]) ids.push_back(chat["thread_id"]);
    return ids;
  };
  SqliteConnection holder(db);
  holder.exec("BEGIN IMMEDIATE");
  auto locked = get("/api/chats");
  EXPECT_EQ(locked.status, 200) << locked.body << child->stderr_text();
  EXPECT_EQ(listed_ids(locked), std::vector<std::int64_t>{answered}) << locked.body;
  EXPECT_TRUE(ChatStore(db).get_thread(old_empty).has_value());
  holder.exec("ROLLBACK");
  auto free = get("/api/chats");
  EXPECT_EQ(free.status, 200);
  EXPECT_EQ(listed_ids(free), std::vector<std::int64_t>{answered}) << free.body;
  EXPECT_FALSE(ChatStore(db).get_thread(old_empty).has_value());
  child->send_signal(SIGINT);
  EXPECT_EQ(child->wait_exit(PATIENCE), 0);
}

TEST_F(BackendExecutable, TrickledChatBodiesBeyondTheRequestCapLeaveHealthAnswering) {
  auto child = start({"--port", std::to_string(port_)});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  // More than the 512 requests the server handles at once, each a chat request whose
  // 1,000-byte body comes a byte at a time. Health is answered while they are all still
  // waiting for their bodies: a server that held it until their 10 s time-out dropped them
  // would have closed them by then.
  const std::string head = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  const std::string body = "{\"message\": \"hi\"}";
  std::vector<int> slow;
  for (int i = 0; i < 520; ++i) {
    slow.push_back(testing::connect_loopback(port_));
    ASSERT_EQ(::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }
  auto still_waiting = [&] {
    for (int fd : slow) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 0) return false;
    }
    return true;
  };
  for (size_t sent = 0; sent < 3; ++sent) {
    for (int fd : slow) ::send(fd, body.data() + sent, 1, MSG_NOSIGNAL);
    EXPECT_EQ(get("/api/health").status, 200) << "after byte " << sent + 1;
    EXPECT_TRUE(still_waiting()) << "after byte " << sent + 1;
  }
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(BackendExecutable, ClientsThatNeverReadALongChatLeaveHealthAnswering) {
  const std::filesystem::path db = root() / "chats.sqlite";
  std::int64_t id = 0;
  {
    ChatStore store(db);
    id = store.create_thread("A long chat");
    const std::string half(50 * 1000, 'x');
    for (int i = 0; i < 80; ++i) store.save_turn(id, half, half);  // 8 MB of text
  }
  expect_health_beside_clients_that_never_read(db, "/api/chats/" + std::to_string(id));
}

TEST_F(BackendExecutable, ClientsThatNeverReadALongChatListLeaveHealthAnswering) {
  const std::filesystem::path db = root() / "chats.sqlite";
  testing::fill_short_chats(db, 15000);  // a list of about 2.3 MB
  expect_health_beside_clients_that_never_read(db, "/api/chats");
}

TEST_F(BackendExecutable, ASecondBackendOnTheSameChatDatabaseIsRefusedWhateverItsPath) {
  const std::filesystem::path db = root() / "shared" / "chats.sqlite";
  auto first = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(first->wait_for_stdout("Press Ctrl+C", PATIENCE)) << first->stderr_text();

  std::filesystem::create_symlink(db, root() / "linked.sqlite");
  std::filesystem::create_directory_symlink(root() / "shared", root() / "linked-folder");
  std::filesystem::create_hard_link(db, root() / "hard.sqlite");
  const std::string other_port = std::to_string(testing::free_local_port());
  for (const std::filesystem::path& path :
       {db, root() / "linked.sqlite", root() / "linked-folder" / "chats.sqlite",
        root() / "hard.sqlite", root() / "models" / ".." / "shared" / "chats.sqlite"}) {
    auto second = start({"--port", other_port}, {{"CHAT_DB", path.string()}});
    ASSERT_EQ(second->wait_exit(PATIENCE), 1) << path << ": " << second->stderr_text();
    EXPECT_EQ(second->stdout_text(), "");
    EXPECT_EQ(second->stderr_text(),
              "Chat database " + path.string() + " is in use by another backend.\n");
  }
  EXPECT_EQ(get("/api/health").status, 200);

  // The lock ends with its process.
  first->send_signal(SIGINT);
  ASSERT_EQ(first->wait_exit(PATIENCE), 0);
  auto third = start({"--port", other_port}, {{"CHAT_DB", (root() / "hard.sqlite").string()}});
  EXPECT_TRUE(third->wait_for_stdout("Press Ctrl+C", PATIENCE)) << third->stderr_text();
}

// The open file of process `pid` on the file `at` names, with its link count: 0 once the
// file has been removed from every folder.
std::optional<struct stat> open_in_process(pid_t pid, const struct stat& at) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == at.st_dev && st.st_ino == at.st_ino) {
      return st;
    }
  }
  return std::nullopt;
}

std::string in_use(const std::filesystem::path& db) {
  return "Chat database " + db.string() + " is in use by another backend.\n";
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The hidden new files that starts on `db` made beside it.
std::vector<std::filesystem::path> new_files_of(const std::filesystem::path& db) {
  std::vector<std::filesystem::path> found;
  const std::string prefix = "." + db.filename().string() + ".new-";
  for (const std::string& name : names_in(db.parent_path())) {
    if (name.rfind(prefix, 0) == 0) found.push_back(db.parent_path() / name);
  }
  return found;
}

// Holds a backend at its first flock (build/tests/support/libflock_gate.so) until the test
// lets it go: before the flock, or with `after`, once it holds what it locked.
class FlockGate {
 public:
  FlockGate(const std::filesystem::path& folder, const std::string& name)
      : reached_(folder / (name + "-reached")), go_(folder / (name + "-go")) {
    if (::mkfifo(reached_.c_str(), 0600) != 0 || ::mkfifo(go_.c_str(), 0600) != 0) {
      throw std::runtime_error("cannot make the gate's pipes");
    }
    reached_fd_ = ::open(reached_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    go_fd_ = ::open(go_.c_str(), O_RDWR | O_CLOEXEC);
    if (reached_fd_ < 0 || go_fd_ < 0) throw std::runtime_error("cannot open the gate's pipes");
  }
  ~FlockGate() {
    ::close(reached_fd_);
    ::close(go_fd_);
  }
  FlockGate(const FlockGate&) = delete;
  FlockGate& operator=(const FlockGate&) = delete;

  std::map<std::string, std::string> env(std::map<std::string, std::string> more,
                                         bool after = false) const {
    more["LD_PRELOAD"] = FLOCK_GATE_LIB;
    more["FLOCK_GATE_REACHED"] = reached_.string();
    more["FLOCK_GATE_GO"] = go_.string();
    if (after) more["FLOCK_GATE_AFTER"] = "1";
    // The gate comes before a sanitizer's runtime.
    more["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return more;
  }
  bool reached() const {
    pollfd at_gate{reached_fd_, POLLIN, 0};
    return ::poll(&at_gate, 1, static_cast<int>(PATIENCE.count())) == 1;
  }
  bool open() const { return ::write(go_fd_, "g", 1) == 1; }

 private:
  std::filesystem::path reached_, go_;
  int reached_fd_ = -1, go_fd_ = -1;
};

// Two backends on a database path that does not exist yet, the first one held at its flock
// until the second runs: the first is refused and removes nothing, so the file the second
// holds stays at its path and keeps a third backend out.
TEST_F(BackendExecutable, TwoStartsOnANewChatDatabaseLeaveOneBackendHoldingTheFileAtItsPath) {
  const std::filesystem::path folder = root() / "fresh" / "chats";
  const std::filesystem::path db = folder / "c.sqlite";
  FlockGate gate(root(), "flock");
  auto first = start({"--port", "0"}, gate.env({{"CHAT_DB", db.string()}}));
  ASSERT_TRUE(gate.reached()) << "the first never reached its lock: " << first->stderr_text();
  auto second = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(second->wait_for_stdout("Press Ctrl+C", PATIENCE)) << second->stderr_text();
  struct stat made {};
  ASSERT_EQ(::stat(db.c_str(), &made), 0);
  ASSERT_TRUE(open_in_process(second->pid(), made));

  ASSERT_TRUE(gate.open());
  ASSERT_EQ(first->wait_exit(PATIENCE), 1) << first->stderr_text();
  EXPECT_EQ(first->stdout_text(), "");
  EXPECT_EQ(first->stderr_text(), in_use(db));

  const auto held = open_in_process(second->pid(), made);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->st_nlink, 1u) << "the file the running backend holds was removed";
  struct stat now {};
  EXPECT_EQ(::stat(db.c_str(), &now), 0) << "the file the running backend holds was removed";
  EXPECT_EQ(now.st_ino, made.st_ino);
  // Beside the database, the running backend's marks file.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"c.sqlite", "c.sqlite-answering"}))
      << "the first one left files behind";

  auto third = start({"--port", "0"}, {{"CHAT_DB", db.string()}});
  ASSERT_EQ(third->wait_exit(PATIENCE), 1) << third->stdout_text();
  EXPECT_EQ(third->stderr_text(), in_use(db));

  EXPECT_EQ(get("/api/chats").status, 200);
}

// A start killed while it makes a new database leaves its hidden new file beside the path;
// the next backend on the database removes it, but not the new file of a start still
// making one, nor another database's.
TEST_F(BackendExecutable, TheNextBackendRemovesWhatAStartKilledWhileMakingTheDatabaseLeft) {
  const std::filesystem::path folder = root() / "fresh" / "chats";
  const std::filesystem::path db = folder / "c.sqlite";
  FlockGate killed_gate(root(), "killed");
  auto killed = start({"--port", "0"}, killed_gate.env({{"CHAT_DB", db.string()}}, true));
  ASSERT_TRUE(killed_gate.reached()) << killed->stderr_text();
  killed->send_signal(SIGKILL);
  ASSERT_EQ(killed->wait_exit(PATIENCE), 128 + SIGKILL);
  const std::vector<std::filesystem::path> left = new_files_of(db);
  ASSERT_EQ(left.size(), 1u) << "the killed start made no new file";

  FlockGate live_gate(root(), "live");
  auto live = start({"--port", "0"}, live_gate.env({{"CHAT_DB", db.string()}}, true));
  ASSERT_TRUE(live_gate.reached()) << live->stderr_text();
  std::vector<std::filesystem::path> live_files = new_files_of(db);
  live_files.erase(std::remove(live_files.begin(), live_files.end(), left.front()),
                   live_files.end());
  ASSERT_EQ(live_files.size(), 1u);
  std::ofstream(folder / ".other.sqlite.new-AbC123") << "another database's";

  auto next = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(next->wait_for_stdout("Press Ctrl+C", PATIENCE)) << next->stderr_text();
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{live_files.front().filename().string(),
                                                        ".other.sqlite.new-AbC123", "c.sqlite",
                                                        "c.sqlite-answering"}));
  struct stat live_file {};
  ASSERT_EQ(::stat(live_files.front().c_str(), &live_file), 0);
  EXPECT_TRUE(open_in_process(live->pid(), live_file));

  // The one still making its file finds the database in place and takes its own file away.
  ASSERT_TRUE(live_gate.open());
  ASSERT_EQ(live->wait_exit(PATIENCE), 1);
  EXPECT_EQ(live->stderr_text(), in_use(db));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".other.sqlite.new-AbC123", "c.sqlite",
                                                        "c.sqlite-answering"}));
}

// A start that took another's new file for a dead start's, in the moment before its maker
// locked it, removes it: the maker makes another and holds the database it puts in place.
TEST_F(BackendExecutable, ANewFileTakenAwayBeforeItIsLockedIsMadeAgain) {
  for (const bool held_at_lock : {false, true}) {
    const std::string where = held_at_lock ? "held when its maker locks" : "removed before";
    const std::filesystem::path folder = root() / (held_at_lock ? "held" : "removed");
    const std::filesystem::path db = folder / "c.sqlite";
    FlockGate gate(root(), folder.filename().string());
    auto maker = start({"--port", "0"}, gate.env({{"CHAT_DB", db.string()}}));
    ASSERT_TRUE(gate.reached()) << where << ": " << maker->stderr_text();
    const std::vector<std::filesystem::path> made = new_files_of(db);
    ASSERT_EQ(made.size(), 1u) << where;
    // What a start sweeping abandoned files does with it.
    const int taken = ::open(made.front().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(taken, 0) << where;
    ASSERT_EQ(::flock(taken, LOCK_EX | LOCK_NB), 0) << where;
    if (!held_at_lock) {
      ASSERT_EQ(::unlink(made.front().c_str()), 0);
      ::close(taken);
    }
    ASSERT_TRUE(gate.open());
    ASSERT_TRUE(maker->wait_for_stdout("Press Ctrl+C", PATIENCE))
        << where << ": " << maker->stderr_text();
    if (held_at_lock) {
      ASSERT_EQ(::unlink(made.front().c_str()), 0);
      ::close(taken);
    }
    struct stat at {};
    ASSERT_EQ(::stat(db.c_str(), &at), 0) << where;
    EXPECT_TRUE(open_in_process(maker->pid(), at)) << where << ": it holds another file";
    auto second = start({"--port", "0"}, {{"CHAT_DB", db.string()}});
    ASSERT_EQ(second->wait_exit(PATIENCE), 1) << where << ": " << second->stdout_text();
    EXPECT_EQ(second->stderr_text(), in_use(db)) << where;
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"c.sqlite", "c.sqlite-answering"}))
        << where;
    maker->send_signal(SIGINT);
    EXPECT_EQ(maker->wait_exit(PATIENCE), 0) << where;
  }
}

// Pairs started at the same moment with nothing delayed, each on a new path: every time one
// runs holding the file at the path and the other is refused; never both, never neither.
TEST_F(BackendExecutable, PairsStartedTogetherOnNewChatDatabasesLeaveOneBackendEach) {
  constexpr int PAIRS = 6;
  constexpr int ROUNDS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::filesystem::path> dbs;
    std::vector<std::unique_ptr<ChildUnderTest>> children;
    for (int pair = 0; pair < PAIRS; ++pair) {
      dbs.push_back(root() / ("burst-" + std::to_string(round) + "-" + std::to_string(pair)) /
                    "chats" / "c.sqlite");
      for (int side = 0; side < 2; ++side) {
        children.push_back(start({"--port", "0"}, {{"CHAT_DB", dbs.back().string()}}));
      }
    }
    for (int pair = 0; pair < PAIRS; ++pair) {
      const std::string where = "round " + std::to_string(round) + ", pair " + std::to_string(pair);
      ChildUnderTest& a = *children[2 * pair];
      ChildUnderTest& b = *children[2 * pair + 1];
      // Stdout ends when a backend exits, so a refused one does not wait out the time-out.
      const bool a_runs = a.wait_for_stdout("Press Ctrl+C", PATIENCE);
      const bool b_runs = b.wait_for_stdout("Press Ctrl+C", PATIENCE);
      ASSERT_NE(a_runs, b_runs) << where << ": " << a.stderr_text() << " / " << b.stderr_text();
      ChildUnderTest& runs = a_runs ? a : b;
      ChildUnderTest& refused = a_runs ? b : a;
      EXPECT_EQ(refused.wait_exit(PATIENCE), 1) << where;
      EXPECT_EQ(refused.stderr_text(), in_use(dbs[pair])) << where;
      struct stat at {};
      ASSERT_EQ(::stat(dbs[pair].c_str(), &at), 0) << where;
      const auto held = open_in_process(runs.pid(), at);
      ASSERT_TRUE(held) << where << ": the running backend holds another file";
      EXPECT_EQ(held->st_nlink, 1u) << where;
      runs.send_signal(SIGINT);
      EXPECT_EQ(runs.wait_exit(PATIENCE), 0) << where;
    }
  }
}

// A path that can never hold the database ends the start with one line and status 1, before
// the announcement, and never hangs on a pipe.
TEST_F(BackendExecutable, AChatDatabaseThatCannotBeUsedStopsTheStartNamingIt) {
  std::filesystem::create_directories(root() / "a-folder");
  ASSERT_EQ(::mkfifo((root() / "a-pipe").c_str(), 0600), 0);
  std::ofstream(root() / "a-file") << "x";
  std::ofstream(root() / "not-a-database") << std::string(4096, 'x');
  struct Case {
    std::filesystem::path db;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {root() / "a-folder", "it is a folder"},
      {root() / "a-pipe", "it is a named pipe, not a file"},
      {root() / "a-file" / "chats.sqlite", (root() / "a-file").string() + " is not a folder"},
      {root() / "a-file" / "deeper" / "chats.sqlite",
       (root() / "a-file").string() + " is not a folder"},
      {root() / "not-a-database", "file is not a database"},
  };
  for (const Case& c : cases) {
    auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", c.db.string()}});
    ASSERT_EQ(child->wait_exit(PATIENCE), 1) << c.db << ": " << child->stderr_text();
    EXPECT_EQ(child->stdout_text(), "") << c.db;
    EXPECT_EQ(child->stderr_text(),
              "Chat database " + c.db.string() + " cannot be used: " + c.reason + ".\n");
  }
  EXPECT_TRUE(std::filesystem::is_fifo(root() / "a-pipe"));
  EXPECT_EQ(std::filesystem::file_size(root() / "not-a-database"), 4096u);
}

// Modes mean nothing to root: these run the backend as an ordinary user.
TEST_F(BackendExecutable, AChatDatabaseThatCannotBeWrittenStopsTheStart) {
  if (const std::string why = testing::cannotBecomeOrdinaryUser(); !why.empty())
    GTEST_SKIP() << why;
  std::filesystem::permissions(root(), std::filesystem::perms::all ^
                                           std::filesystem::perms::group_write ^
                                           std::filesystem::perms::others_write);
  const auto read_only = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                         std::filesystem::perms::others_read;
  const auto locked_folder = read_only | std::filesystem::perms::owner_exec |
                             std::filesystem::perms::group_exec |
                             std::filesystem::perms::others_exec;
  std::filesystem::create_directories(root() / "locked");
  std::filesystem::create_directories(root() / "kept");
  // The temporary folder goes at the end, by whoever runs the test.
  struct Unlock {
    std::filesystem::path root;
    ~Unlock() {
      std::error_code ignored;
      for (const char* folder : {"locked", "kept"}) {
        std::filesystem::permissions(root / folder, std::filesystem::perms::owner_all, ignored);
      }
    }
  } unlock{root()};
  {
    // A real database, so only the modes are in the way.
    auto writer = start({"--port", "0"}, {{"CHAT_DB", (root() / "kept" / "c.sqlite").string()}});
    ASSERT_TRUE(writer->wait_for_stdout("Press Ctrl+C", PATIENCE)) << writer->stderr_text();
    writer->send_signal(SIGINT);
    ASSERT_EQ(writer->wait_exit(PATIENCE), 0);
  }
  std::filesystem::copy_file(root() / "kept" / "c.sqlite", root() / "read-only.sqlite");
  std::filesystem::permissions(root() / "read-only.sqlite", read_only);
  std::filesystem::permissions(root() / "kept", locked_folder);
  std::filesystem::permissions(root() / "locked", locked_folder);
  std::filesystem::permissions(
      root() / "kept" / "c.sqlite",
      read_only | std::filesystem::perms::others_write | std::filesystem::perms::owner_write);
  struct Case {
    std::filesystem::path db;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {root() / "read-only.sqlite", "Permission denied"},
      {root() / "kept" / "c.sqlite",
       "cannot write its folder " + (root() / "kept").string() + ": Permission denied"},
      {root() / "locked" / "chats.sqlite",
       "cannot create it in " + (root() / "locked").string() + ": Permission denied"},
      {root() / "locked" / "new" / "chats.sqlite",
       "cannot create it in " + (root() / "locked").string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    // setpriv's command line as root, then the backend's.
    std::vector<std::string> args = testing::ordinaryUserWrapper();
    if (!args.empty()) args.push_back("--");
    args.insert(args.end(), {exe().string(), "--port", std::to_string(port_)});
    const std::string program = args.front();
    args.erase(args.begin());
    ChildUnderTest child(program, args, env({{"CHAT_DB", c.db.string()}}));
    ASSERT_EQ(child.wait_exit(PATIENCE), 1) << c.db << ": " << child.stderr_text();
    EXPECT_EQ(child.stdout_text(), "") << c.db;
    EXPECT_EQ(child.stderr_text(),
              "Chat database " + c.db.string() + " cannot be used: " + c.reason + ".\n");
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "locked" / "new"));
}

// Nothing of the database is made before the listener is up: a start that fails leaves no
// file and no folder.
TEST_F(BackendExecutable, AStartThatFailsCreatesNoChatDatabase) {
  int taken = testing::listen_loopback(port_);
  ASSERT_GE(taken, 0);
  const std::filesystem::path db = root() / "fresh" / "chats" / "c.sqlite";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"port in use", {"--port", std::to_string(port_)}, 1},
      {"unresolvable host", {"--host", "nosuchhost.invalid", "--port", "0"}, 1},
      {"refused option", {"--port", "0", "--top-p", "2"}, 2},
      {"refused token transport", {"--port", "0", "--desktop-parent-stdin"}, 2},
  };
  for (const Case& c : cases) {
    auto child = start(c.args, {{"CHAT_DB", db.string()}});
    ASSERT_EQ(child->wait_exit(PATIENCE), c.status) << c.name << ": " << child->stderr_text();
    EXPECT_FALSE(std::filesystem::exists(root() / "fresh")) << c.name;
  }
  ::close(taken);
  // Once the port is free, the same start makes the database.
  auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
}

// The announced address is one a browser opens, and the Host and Origin it sends pass.
TEST_F(BackendExecutable, AnnouncesAnAddressABrowserCanOpen) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string host;
    std::string url;
    int family;
  };
  const std::vector<Case> cases = {
      {"::1", "http://[::1]:" + p, AF_INET6},
      {"[::1]", "http://[::1]:" + p, AF_INET6},
      {"", "http://127.0.0.1:" + p, AF_INET},
      {"localhost", "http://localhost:" + p, AF_INET},
      {"LOCALHOST", "http://LOCALHOST:" + p, AF_INET},
  };
  for (const Case& c : cases) {
    auto child = start({"--host", c.host, "--port", p}, {{"OPEN_BROWSER", "1"}});
    ASSERT_TRUE(child->wait_for_stdout(" in your browser.\n", PATIENCE))
        << c.host << ": " << child->stderr_text();
    const std::string out = child->stdout_text();
    EXPECT_EQ(out.rfind("Brindle web app running at " + c.url + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nOpen " + c.url + " in your browser.\n"), std::string::npos) << out;

    const std::string authority = c.url.substr(std::string("http://").size());
    int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (c.family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port_);
      to_len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port_);
      to_len = sizeof *v4;
    }
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len), 0) << c.host;
    const std::string request =
        request_text("GET", "/api/state", port_, {"Origin: " + c.url}, "", &authority);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(testing::read_reply(fd).status, 200) << c.host;
    ::close(fd);
    child->send_signal(SIGINT);
    ASSERT_EQ(child->wait_exit(PATIENCE), 0) << c.host;
  }
}

// Browsers refuse the any-address: the page is opened on loopback. The backend runs in a
// network namespace of its own, so nothing listens beyond this machine's loopback.
TEST_F(BackendExecutable, TheAnyAddressIsAnnouncedOnLoopback) {
  const std::string p = std::to_string(port_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0", "http://127.0.0.1:" + p},
      {"::", "http://[::1]:" + p},
  };
  for (const auto& [host, url] : cases) {
    ChildUnderTest child(
        "/usr/bin/unshare",
        {"--user", "--map-root-user", "--net", "--", exe().string(), "--host", host, "--port", p},
        env({{"OPEN_BROWSER", "1"}}));
    if (!child.wait_for_stdout(" in your browser.\n", PATIENCE) &&
        child.stderr_text().find("unshare:") != std::string::npos) {
      GTEST_SKIP() << "no private network namespace here: " << child.stderr_text();
    }
    const std::string out = child.stdout_text();
    EXPECT_EQ(out.rfind("Brindle web app running at " + url + "\n", 0), 0u) << host << ": " << out;
    EXPECT_NE(out.find("\nOpen " + url + " in your browser.\n"), std::string::npos) << out;
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait_exit(PATIENCE), 0) << host;
  }
}

// A host given with control bytes reaches the terminal escaped, on one line.
TEST_F(BackendExecutable, AHostWithControlBytesIsShownEscaped) {
  auto child = start({"--host", "\x1b[31mlocal\nhost\x07", "--port", std::to_string(port_)});
  ASSERT_EQ(child->wait_exit(PATIENCE), 1);
  const std::string err = child->stderr_text();
  EXPECT_EQ(err.rfind("KestraneBackend: cannot resolve host \\x1b[31mlocal\\x0ahost\\x07: ", 0), 0u)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(child->stdout_text(), "");
}

TEST_F(BackendExecutable, WithoutTokenOnlyLoopbackHostsAndOriginsPass) {
  auto child = start({"--port", std::to_string(port_)});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE));
  const std::string p = std::to_string(port_);
  const std::string evil = "evil.example:" + p;
  const std::string localhost = "localhost:" + p;
  EXPECT_EQ(get("/api/health", {}, &evil).status, 403);
  EXPECT_EQ(get("/api/health", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(get("/api/health", {}, &localhost).status, 200);
  EXPECT_EQ(get("/api/state", {"Origin: http://127.0.0.1:" + p}).status, 200);
  // A challenge is ignored without a token: the ordinary report comes back.
  auto health = get("/api/health", {"X-Kestrane-Challenge: " + CHALLENGE});
  EXPECT_FALSE(json_loads(health.body).value.contains("proof"));
  EXPECT_FALSE(get("/").has_header("Set-Cookie"));
}

// A socket connected to the numeric `address` (IPv4 or IPv6) at `port`, or -1.
int connect_numeric(const std::string& address, uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Each announced address is served for the Host and Origin a browser or curl sends for it
// (port 80 left out of both), and a foreign name still is not. The backend and its client run
// in a forked child of this test inside a network namespace of its own, where port 80 may be
// bound and nothing else listens.
TEST_F(BackendExecutable, TheAnnouncedAddressIsServedForTheHostABrowserSendsForIt) {
  struct Probe {
    std::string host;
    std::string origin;  // "" for none
    int status;
  };
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::string address;  // connected to
    uint16_t port;
    std::vector<Probe> probes;
  };
  const uint16_t port = port_;
  const std::string p = std::to_string(port);
  const std::vector<Case> cases = {
      {{"--port", "80"},
       "http://127.0.0.1:80",
       "127.0.0.1",
       80,
       {{"127.0.0.1", "", 200},
        {"127.0.0.1", "http://127.0.0.1", 200},
        {"127.0.0.1:80", "http://127.0.0.1:80", 200},
        {"localhost", "http://localhost", 200},
        {"evil.example", "", 403},
        {"127.0.0.1:8080", "", 403},
        {"127.0.0.1", "http://evil.example", 403}}},
      {{"--host", "127.0.0.2", "--port", p},
       "http://127.0.0.2:" + p,
       "127.0.0.2",
       port,
       {{"127.0.0.2:" + p, "", 200},
        {"127.0.0.2:" + p, "http://127.0.0.2:" + p, 200},
        {"127.0.0.1:" + p, "", 200},
        {"127.0.0.2", "", 403},
        {"127.0.0.3:" + p, "", 403},
        {"evil.example:" + p, "", 403}}},
      {{"--host", "0:0:0:0:0:0:0:1", "--port", p},
       "http://[0:0:0:0:0:0:0:1]:" + p,
       "::1",
       port,
       {{"[0:0:0:0:0:0:0:1]:" + p, "http://[0:0:0:0:0:0:0:1]:" + p, 200},
        {"[::1]:" + p, "", 200},
        {"evil.example:" + p, "", 403}}},
  };
  auto outcome = [](const Case& c, const Probe& probe, int status) {
    return c.url + " Host " + probe.host + " Origin " + probe.origin + ": " +
           std::to_string(status) + "\n";
  };
  std::string expected;
  for (const Case& c : cases) {
    for (const Probe& probe : c.probes) expected += outcome(c, probe, probe.status);
  }
  auto result = testing::runInPrivateMounts(
      [&]() -> std::string {
        if (std::string refused = testing::add_loopback_address("127.0.0.2"); !refused.empty()) {
          return refused;
        }
        std::string seen;
        for (const Case& c : cases) {
          auto child = start(c.args);
          if (!child->wait_for_stdout("Press Ctrl+C", PATIENCE)) {
            return seen + c.url + ": no start: " + child->stderr_text();
          }
          const std::string banner = "Brindle web app running at " + c.url + "\n";
          if (child->stdout_text().rfind(banner, 0) != 0) {
            return seen + "announced: " + child->stdout_text();
          }
          for (const Probe& probe : c.probes) {
            std::vector<std::string> extra;
            if (!probe.origin.empty()) extra.push_back("Origin: " + probe.origin);
            int fd = connect_numeric(c.address, c.port);
            if (fd < 0) return seen + c.url + ": cannot connect to " + c.address;
            const std::string ask = request_text("GET", "/", c.port, extra, "", &probe.host);
            (void)!::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            seen += outcome(c, probe, testing::read_reply(fd).status);
            ::close(fd);
          }
          child->send_signal(SIGINT);
          if (child->wait_exit(PATIENCE) != 0) return seen + c.url + ": no clean exit";
        }
        return seen;
      },
      CLONE_NEWNET);
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, expected);
}

// Requests refused because every request slot is taken leave console lines whose counts add
// up to the refusals. The slots are held by chat lists waiting for the database the test
// holds.
TEST_F(BackendExecutable, RequestsRefusedForWantOfASlotAreLoggedWithTheirCount) {
  // This process holds one end of every connection.
  raise_open_file_limit();
  const std::filesystem::path db = root() / "chats.sqlite";
  auto child = start({"--port", std::to_string(port_)}, {{"CHAT_DB", db.string()}});
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  SqliteConnection holder(db);
  holder.exec("BEGIN EXCLUSIVE");
  const size_t beyond = 20;
  const size_t crowd = HttpServerConfig().max_connections + beyond;
  const std::string ask = request_text("GET", "/api/chats", port_);
  const auto limit = std::chrono::steady_clock::now() + CROWD_PATIENCE;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             limit - std::chrono::steady_clock::now()));
  };
  std::vector<int> clients;
  for (size_t i = 0; i < crowd; ++i) {
    clients.push_back(testing::connect_loopback(port_));
    ASSERT_EQ(::send(clients.back(), ask.data(), ask.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ask.size()));
  }
  // Those beyond the slots are answered while the rest wait for the database (unless its
  // wait has run out first, which answers them too).
  // Waits on the connections not answered yet until `beyond` of them are.
  for (;;) {
    std::vector<pollfd> waiting;
    for (int fd : clients) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 1) waiting.push_back(pfd);
    }
    if (clients.size() - waiting.size() >= beyond) break;
    ASSERT_GT(::poll(waiting.data(), waiting.size(), static_cast<int>(left().count())), 0)
        << clients.size() - waiting.size() << " answered";
  }
  holder.exec("ROLLBACK");
  size_t refused = 0;
  for (int fd : clients) {
    auto reply = testing::read_reply(fd, left());
    EXPECT_TRUE(reply.received);
    if (reply.status == 503) ++refused;
    ::close(fd);
  }
  EXPECT_GT(refused, 0u);
  child->send_signal(SIGINT);
  ASSERT_EQ(child->wait_exit(PATIENCE), 0);
  expect_no_sanitizer_report(*child, "a crowd of chat lists");

  const std::string said = "503 - too many requests being handled";
  size_t told = 0;
  size_t lines = 0;
  std::istringstream err(child->stderr_text());
  for (std::string line; std::getline(err, line);) {
    size_t at = line.find(said);
    if (at == std::string::npos) continue;
    ++lines;
    std::string rest = line.substr(at + said.size());
    if (rest.empty()) {
      ++told;
    } else {
      EXPECT_EQ(rest.rfind("; ", 0), 0u) << line;
      EXPECT_NE(rest.find(" refused since the last such line"), std::string::npos) << line;
      told += std::stoul(rest.substr(2));
    }
    EXPECT_NE(line.find("\"GET /api/chats HTTP/1.1\" 503"), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(told, refused) << child->stderr_text();
}

TEST_F(BackendExecutable, RefusedTokenTransportsExitTwoBeforeBinding) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_bytes;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  std::string upper(64, 'A');
  std::string non_ascii = std::string(63, 'a') + "\xC3";
  std::vector<std::string> stream = {"--host", "127.0.0.1", "--port", std::to_string(port_),
                                     "--desktop-token-stdin"};
  const std::vector<Case> cases = {
      {"env", {}, "", {{"KESTRANE_DESKTOP_TOKEN", ""}}, "environment transport is forbidden"},
      {"env+stdin",
       desktop_args(),
       TOKEN + "\n",
       {{"KESTRANE_DESKTOP_TOKEN", TOKEN}},
       "environment transport is forbidden"},
      {"host",
       {"--host", "localhost", "--desktop-token-stdin"},
       "",
       {},
       "authenticated mode requires the 127.0.0.1 host"},
      {"crlf",
       desktop_args(),
       TOKEN + "\r\n",
       {},
       "pipe must contain exactly one 64-character token line"},
      {"short", desktop_args(), TOKEN, {}, "pipe must contain exactly one 64-character token line"},
      {"upper", desktop_args(), upper + "\n", {}, "pipe contained an invalid token"},
      {"nul",
       desktop_args(),
       std::string(63, 'a') + std::string(1, '\0') + "\n",
       {},
       "pipe contained an invalid token"},
      {"ascii", desktop_args(), non_ascii + "\n", {}, "pipe was not ASCII"},
      {"trailing", desktop_args(), TOKEN + "\nx", {}, "pipe contained data after its token line"},
      {"stream 66",
       stream,
       TOKEN + "\nx",
       {},
       "pipe must contain exactly one 64-character token line"},
  };
  for (const auto& c : cases) {
    auto child = start(c.args, c.env);
    child->write_stdin(c.stdin_bytes);
    child->close_stdin();
    ASSERT_EQ(child->wait_exit(PATIENCE), 2) << c.name << ": " << child->stderr_text();
    EXPECT_NE(child->stderr_text().find("Invalid desktop session token transport: " + c.reason),
              std::string::npos)
        << c.name << ": " << child->stderr_text();
    EXPECT_EQ(child->stdout_text(), "") << c.name;
  }
}

TEST_F(BackendExecutable, DesktopSessionFromChallengeToCookieAndParentExit) {
  auto child = start(desktop_args(), {{"WARM_MODEL", "1"}});
  ASSERT_TRUE(child->write_stdin(TOKEN + "\n"));
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE)) << child->stderr_text();
  const std::string p = std::to_string(port_);

  auto proof = get("/api/health", {"X-Kestrane-Challenge: " + CHALLENGE});
  ASSERT_EQ(proof.status, 200);
  EXPECT_EQ(proof.status_line.substr(0, 9), "HTTP/1.0 ");
  EXPECT_EQ(proof.header("Server"), "BrindleWeb/1.0 ");
  Json answer = json_loads(proof.body).value;
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "ok", "pid", "proof"}));
  EXPECT_EQ(answer["app"], "brindle");
  EXPECT_EQ(answer["pid"], child->pid());
  EXPECT_TRUE(
      verify_health_proof(TOKEN, CHALLENGE, child->pid(), answer["proof"].get<std::string>()));

  auto report = get("/api/health", {"X-Kestrane-Token: " + TOKEN});
  ASSERT_EQ(report.status, 200);
  Json health = json_loads(report.body).value;
  EXPECT_EQ(health.size(), 13u);
  EXPECT_EQ(health["model_path"], model().string());
  EXPECT_TRUE(health["model_status"].contains("draft_model_path"));

  auto page = get("/", {"X-Kestrane-Token: " + TOKEN});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Set-Cookie"),
            "kestrane_session=" + TOKEN + "; Path=/; HttpOnly; SameSite=Strict");
  auto later = get("/api/state", {"Cookie: kestrane_session=" + TOKEN});
  EXPECT_EQ(later.status, 200);
  EXPECT_FALSE(later.has_header("Set-Cookie"));

  const std::string localhost = "localhost:" + p;
  std::string upper_challenge = CHALLENGE;
  upper_challenge.back() = 'F';
  EXPECT_EQ(get("/api/health", {"X-Kestrane-Token: " + TOKEN}, &localhost).status, 403);
  EXPECT_EQ(get("/api/health", {"X-Kestrane-Token: " + TOKEN, "Origin: null"}).status, 403);
  EXPECT_EQ(get("/api/health", {"X-Kestrane-Challenge: " + upper_challenge}).status, 403);
  EXPECT_EQ(get("/api/health", {"X-Kestrane-Challenge: " + CHALLENGE.substr(1)}).status, 403);
  EXPECT_EQ(get("/api/state", {"X-Kestrane-Challenge: " + CHALLENGE}).status, 403);
  EXPECT_EQ(get("/").status, 403);
  EXPECT_EQ(
      http_exchange(port_, request_text("PUT", "/", port_, {"X-Kestrane-Token: " + TOKEN})).status,
      501);

  child->close_stdin();
  ASSERT_EQ(child->wait_exit(PATIENCE), 0);
  EXPECT_EQ(child->stdout_text().find(TOKEN), std::string::npos);
  EXPECT_EQ(child->stderr_text().find(TOKEN), std::string::npos);
}

TEST_F(BackendExecutable, StrayByteOnTheParentPipeEndsWithStatusTwo) {
  auto child = start(desktop_args());
  ASSERT_TRUE(child->write_stdin(TOKEN + "\n"));
  ASSERT_TRUE(child->wait_for_stdout("Press Ctrl+C", PATIENCE));
  ASSERT_TRUE(child->write_stdin("x"));
  ASSERT_EQ(child->wait_exit(PATIENCE), 2);
  EXPECT_NE(child->stderr_text().find(
                "Desktop parent-liveness stdin contained data after its token frame."),
            std::string::npos);
}

TEST_F(BackendExecutable, GuardSelfTestPassesOnlyInThePackagedLayout) {
  auto packaged = start({"--probe-packaged-child-process-guard"});
  ASSERT_EQ(packaged->wait_exit(PATIENCE), 0) << packaged->stderr_text();
  EXPECT_EQ(packaged->stdout_text(), "KESTRANE_CHILD_PROCESS_GUARD_OK\n");

  std::ofstream(root() / ".git") << "gitdir: elsewhere\n";
  auto checkout = start({"--probe-packaged-child-process-guard"});
  ASSERT_EQ(checkout->wait_exit(PATIENCE), 2);
  EXPECT_NE(checkout->stderr_text().find("Packaged child-process guard is not active."),
            std::string::npos);
}

}  // namespace
}  // namespace kestrane
