// The real kestrane-terminal in a real terminal: tmux on a private socket runs it in a pane,
// keys go in with send-keys, the screen comes back with capture-pane, and every wait polls
// the screen (or the pane's exit) until what it waits for shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"
#include "tests/support/child_under_test.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* TMUX = "/usr/bin/tmux";
constexpr const char* SQLITE3 = "/usr/bin/sqlite3";
// How long a screen or the client may take to get where a test waits for it: long enough for
// a loaded machine or a sanitizer build, so that only a hang ends the wait.
constexpr auto PATIENCE = 20s;
constexpr auto GENERATION_PATIENCE = 60s;
// How long a Ctrl+C may take to end the client while a search waits: far more than it takes
// on a loaded machine, yet shorter than what it would otherwise wait for (a silent
// provider's 12 s step, the resolver's 5 s and then 10 s).
constexpr auto INTERRUPT_PATIENCE = 8s;

std::string shell_quote(const std::string& text) {
  return "'" + replace_all(text, "'", "'\\''") + "'";
}

std::string fixture_model() {
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  return fixtures ? std::string(fixtures) + "/gemma4-tiny" : "";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bidirectional controls in what a pane drew, in order.
std::vector<std::string> bidi_controls_in(const std::string& drawn) {
  std::vector<std::string> controls;
  for (char32_t cp : to_u32(drawn)) {
    if (is_bidi_control(cp)) controls.push_back(to_utf8(cp));
  }
  return controls;
}

// One tmux server on its own socket, killed whatever happens.
class Tmux {
 public:
  explicit Tmux(const std::filesystem::path& folder)
      : socket_("kestrane-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    environment_ = base_environment();
    environment_["TMUX_TMPDIR"] = folder.string();
    environment_["TERM"] = "xterm-256color";
  }
  ~Tmux() { run({"kill-server"}); }

  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    ChildUnderTest child(TMUX, args, environment_);
    child.close_stdin();
    child.wait_exit(10s);
    return child.stdout_text();
  }

  // Runs `command` under sh in a detached session of the given size; the pane stays after
  // it ends so its exit status can be read.
  void start(const std::string& command, int columns = 140, int rows = 40) {
    run({"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";", "new-session", "-d",
         "-x", std::to_string(columns), "-y", std::to_string(rows), command});
  }

  std::vector<std::string> screen(bool attributes = false) {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (attributes) args.push_back("-e");
    return split(rstrip_chars(run(args), "\n"), "\n");
  }
  std::string display(const std::string& format) { return strip(run({"display", "-p", format})); }
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
  }
  void text(const std::string& text) { run({"send-keys", "-l", text}); }
  void bytes(const std::string& hex) { run({"send-keys", "-H", hex}); }
  // Everything the program writes to the pane from now on goes to `file` as well, so a
  // frame that shows only for a moment can still be read.
  void record(const std::filesystem::path& file) {
    run({"pipe-pane", "-o", "cat >> " + shell_quote(file.string())});
  }
  void resize(int columns, int rows) {
    run({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }

  // Polls the screen every 50 ms until `ready` holds for it.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ready,
                std::chrono::milliseconds patience = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (ready(screen())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool wait_for_text(const std::string& text, std::chrono::milliseconds patience = PATIENCE) {
    return wait_for(
        [&](const std::vector<std::string>& rows) {
          for (const std::string& row : rows) {
            if (row.find(text) != std::string::npos) return true;
          }
          return false;
        },
        patience);
  }
  // The pane's exit status once its program has ended. tmux may miss the status of a
  // program that ends at once, so the shell's record of it (`status_file`) also counts.
  std::optional<int> wait_exit(const std::filesystem::path& status_file,
                               std::chrono::milliseconds patience = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const std::string status = display("#{pane_dead_status}");
      if (!status.empty()) return std::stoi(status);
      if (display("#{pane_dead}") == "1") {
        const std::string recorded = strip(read_file(status_file));
        if (!recorded.empty()) return std::stoi(recorded);
      }
      if (!display("#{pane_dead_signal}").empty())
        return 128 + std::stoi(display("#{pane_dead_signal}"));
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::pair<int, int> cursor() {
    const std::string at = display("#{cursor_x} #{cursor_y}");
    const auto parts = split_ws(at);
    return {std::stoi(parts.at(0)), std::stoi(parts.at(1))};
  }
  bool cursor_visible() { return display("#{cursor_flag}") == "1"; }

 private:
  static inline std::atomic<int> next_{0};
  std::string socket_;
  std::map<std::string, std::string> environment_;
};

// `count` characters of a row from `column` (characters, which for these rows are cells).
std::string at(const std::vector<std::string>& rows, int row, int column = 32, int count = -1) {
  if (row < 0 || row >= static_cast<int>(rows.size())) return "";
  return count < 0 ? cp_slice(rows[row], column) : cp_slice(rows[row], column, column + count);
}

// Screen cells of a captured row, laid out as in the pane (C.UTF-8 there too).
int cells(const std::string& text) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  int count = 0;
  for (char32_t cp : to_u32(text)) count += std::max(0, ::wcwidth(static_cast<wchar_t>(cp)));
  return count;
}

bool starts_at(const std::vector<std::string>& rows, int row, const std::string& text,
               int column = 32) {
  return at(rows, row, column, static_cast<int>(cp_length(text))) == text;
}

// The idle status as the screen shows it: the text on the composer's top border, or else the
// rows right above the composer up to the first blank one, joined by blanks. "" when no
// composer is drawn.
std::string shown_status(const std::vector<std::string>& rows, int x = 0) {
  for (int row = 1; row + 1 < static_cast<int>(rows.size()); ++row) {
    if (at(rows, row, x, 1) != "╭" || !starts_at(rows, row + 1, "│ › ", x)) continue;
    if (at(rows, row, x + 1, 2) == "─ ") {
      const std::string border = rstrip(at(rows, row, x + 3));
      return border.substr(0, border.rfind(" ─"));
    }
    std::string above;
    for (int up = row - 1; up >= 0 && !strip(at(rows, up, x)).empty(); --up) {
      above = strip(at(rows, up, x)) + (above.empty() ? "" : " ") + above;
    }
    return above;
  }
  return "";
}

// A SearXNG-style provider on loopback that takes a search and holds its reply until the
// test releases it.
class HeldSearchProvider {
 public:
  HeldSearchProvider()
      : server_("127.0.0.1", [this](const TestRequest&, TestConnection& connection) {
          arrived_.set();
          // Bounded, so that a test that fails early leaves no worker behind.
          if (!released_.wait_for(std::chrono::seconds(60))) return;
          connection.write(http_response(
              200, "OK", {{"Content-Type", "application/json"}},
              R"({"results": [{"title": "Held result", "url": "https://example.com/",)"
              R"( "content": "held"}]})"));
        }) {}
  ~HeldSearchProvider() { released_.set(); }

  std::string url() const { return server_.base_url(); }
  bool wait_arrived() { return arrived_.wait_for(PATIENCE); }
  void release() { released_.set(); }
  int requests() const { return server_.connections(); }

 private:
  Event arrived_;
  Event released_;
  TestHttpServer server_;
};

class TerminalInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixture_model().empty() || !std::filesystem::exists(fixture_model())) {
      GTEST_SKIP() << "no KESTRANE_FIXTURES model";
    }
  }

  // The client under sh, its exit status kept by the pane; `stty -a` before and after.
  std::string command(const std::string& options = "", const std::string& term = "") {
    const std::string t = dir.path().string();
    std::string line = "stty -a > " + shell_quote(t + "/stty-before") + "; ";
    line += "env -u ESCDELAY LANG=C.UTF-8 MODEL_THREADS=2";
    // tmux starts the client with its own environment: a sanitizer build's options (its
    // suppressions) are handed on.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        line += std::string(" ") + name + "=" + shell_quote(value);
      }
    }
    if (!term.empty()) line += " TERM=" + shell_quote(term);
    for (const auto& [name, value] : environment) line += " " + name + "=" + shell_quote(value);
    line += " " + launcher + shell_quote(KESTRANE_TERMINAL_EXE) + " --model " +
            shell_quote(fixture_model()) + " --chat-db " + shell_quote(db().string()) + " " +
            options + " 2> " + shell_quote(t + "/stderr") + "; s=$?; stty -a > " +
            shell_quote(t + "/stty-after") + "; echo $s > " + shell_quote(t + "/status") +
            "; exit $s";
    return line;
  }
  std::filesystem::path db() const { return dir.path() / "chats" / "chats.sqlite"; }

  void start(const std::string& options = "", int columns = 140, int rows = 40) {
    tmux.start(command(options), columns, rows);
    ASSERT_TRUE(tmux.wait_for_text("Ask Gemma to do anything")) << dump();
  }
  void exit_with_ctrl_c() {
    tmux.keys({"C-c"});
    EXPECT_EQ(tmux.wait_exit(dir.path() / "status"), 0) << dump();
  }
  std::string dump() {
    return join(tmux.screen(), "\n") + "\nstderr: " + read_file(dir.path() / "stderr");
  }
  void divider_on_every_row() {
    const auto rows = tmux.screen();
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
      EXPECT_EQ(at(rows, row, 31, 1), "│") << row << "\n" << dump();
    }
  }

  std::map<std::string, std::string> environment;  // for the client, beside the usual
  std::string launcher;  // shell words that run the client, each followed by a blank
  TempDir dir;
  Tmux tmux{dir.path()};
};

TEST_F(TerminalInTmux, StartUpScreen) {
  start();
  const auto rows = tmux.screen();
  EXPECT_TRUE(starts_at(rows, 0, "Sorrelby", 1));
  EXPECT_TRUE(starts_at(rows, 1, "Gemma 4 local", 1));
  EXPECT_TRUE(starts_at(rows, 3, "+ New chat", 1));
  EXPECT_TRUE(starts_at(rows, 4, "Ctrl+N", 1));
  EXPECT_TRUE(starts_at(rows, 6, "No saved chats", 1));
  EXPECT_TRUE(starts_at(rows, 38, "Ctrl+B chats", 1));
  divider_on_every_row();
  EXPECT_TRUE(starts_at(rows, 0, "system:"));
  EXPECT_TRUE(starts_at(rows, 1, "  Sorrelby local session. Type / for commands"));
  EXPECT_TRUE(starts_at(rows, 36, "╭─ Ready ─"));
  EXPECT_TRUE(starts_at(rows, 37, "│ › Ask Gemma to do anything"));
  const std::string summary =
      "gemma4-tiny · llama.cpp · thinking off · temp 1 · top_p 0.95 · repeat 1.05";
  EXPECT_TRUE(starts_at(rows, 39, "  ? for shortcuts"));
  EXPECT_EQ(at(rows, 39, 139 - static_cast<int>(cp_length(summary))), summary) << dump();
  EXPECT_EQ(tmux.cursor(), std::pair(36, 37));
  EXPECT_TRUE(tmux.cursor_visible());
  // The title in bold magenta.
  const std::string title_row = tmux.screen(true).at(0);
  const std::string before_title = title_row.substr(0, title_row.find("Sorrelby"));
  EXPECT_TRUE(std::regex_search(before_title, std::regex("\\x1b\\[(?:[0-9]*;)*1(?:;[0-9]*)*m")))
      << before_title;
  EXPECT_TRUE(std::regex_search(before_title, std::regex("\\x1b\\[[0-9;]*35[0-9;]*m")))
      << before_title;
  exit_with_ctrl_c();
  EXPECT_EQ(read_file(dir.path() / "stty-before"), read_file(dir.path() / "stty-after"));
}

// Under umask 022 the client makes a new chat database and its marks file readable by this
// user alone, as the backend does.
TEST_F(TerminalInTmux, ANewChatDatabaseAndItsMarksFileArePrivate) {
  tmux.start("umask 022; " + command());
  ASSERT_TRUE(tmux.wait_for_text("Ask Gemma to do anything")) << dump();
  for (const std::string& file : {db().string(), db().string() + "-answering"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  exit_with_ctrl_c();
}

// The marks path links to the chat database: the client starts and ends as usual, leaves the
// link as it is, and its start-up housekeeping keeps an old empty chat.
TEST_F(TerminalInTmux, AMarksPathLinkedToTheDatabaseIsLeftAlone) {
  std::int64_t old_chat = 0;
  {
    ChatStore store(db());
    old_chat = store.create_thread();
    SqliteConnection conn(db());
    auto age = conn.prepare("UPDATE threads SET created_at = '2020-01-01T00:00:00'");
    age.run();
  }
  const std::filesystem::path marks = db().string() + "-answering";
  std::filesystem::create_symlink(db(), marks);
  start();
  exit_with_ctrl_c();
  EXPECT_TRUE(ChatStore(db()).get_thread(old_chat)) << dump();
  EXPECT_TRUE(std::filesystem::is_symlink(marks));
}

TEST_F(TerminalInTmux, WindowSizes) {
  start();
  tmux.resize(39, 20);
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 0, "Terminal too small", 0);
  })) << dump();
  for (const std::string& row : tmux.screen()) {
    if (row.find("Terminal too small") == std::string::npos) {
      EXPECT_TRUE(strip(row).empty()) << row;
    }
  }
  tmux.resize(40, 10);
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 7, "│ › Ask", 0); }))
      << dump();
  auto rows = tmux.screen();
  EXPECT_TRUE(starts_at(rows, 0, "system:", 0));
  EXPECT_TRUE(starts_at(rows, 6, "╭─ Ready", 0));
  EXPECT_TRUE(starts_at(rows, 8, "╰─", 0));
  EXPECT_EQ(rstrip(rows.at(9)), "  ? for shortcuts");
  tmux.resize(1, 1);
  tmux.resize(140, 40);
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › Ask"); }))
      << dump();
  EXPECT_TRUE(starts_at(tmux.screen(), 0, "Sorrelby", 1));
  divider_on_every_row();
  exit_with_ctrl_c();
}

TEST_F(TerminalInTmux, StreamedTurnEndsWithAClosingMark) {
  start("--max-tokens 64");
  tmux.text("hello");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("[cut off: ", GENERATION_PATIENCE) ||
              tmux.wait_for_text("[stopped: repeated", 1s))
      << dump();
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › Ask"); }))
      << dump();
  EXPECT_TRUE(tmux.cursor_visible());
  EXPECT_EQ(tmux.cursor(), std::pair(36, 37));
  divider_on_every_row();
  exit_with_ctrl_c();
}

TEST_F(TerminalInTmux, InterruptKeepsTheTerminalSane) {
  start("--max-tokens 100000");
  tmux.text("hello");
  tmux.keys({"Enter"});
  const std::regex status_row("^  (?:⠋|⠙|⠹|⠸|⠼|⠴|⠦|⠧|⠇|⠏) Working \\d+s • Ctrl\\+C to interrupt");
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) {
    return std::regex_search(at(rows, 35), status_row);
  })) << dump();
  auto rows = tmux.screen();
  EXPECT_TRUE(starts_at(rows, 37, "│ › Input disabled while Gemma is working")) << dump();
  EXPECT_TRUE(starts_at(rows, 39, "  Ctrl+C interrupt • PgUp/PgDn scroll"));
  EXPECT_FALSE(tmux.cursor_visible());

  // A resize while generating keeps the status row right above the composer.
  tmux.resize(100, 30);
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) {
    return std::regex_search(at(rows, 25, 25), status_row) && starts_at(rows, 26, "╭─", 25);
  })) << dump();
  tmux.resize(140, 40);

  // Some answer text first, then Ctrl+C.
  ASSERT_TRUE(tmux.wait_for(
      [](const auto& rows) {
        for (std::size_t row = 0; row + 1 < rows.size(); ++row) {
          if (starts_at(rows, static_cast<int>(row), "gemma:")) {
            const std::string next = strip(at(rows, static_cast<int>(row) + 1));
            return !next.empty() && next != "...";
          }
        }
        return false;
      },
      GENERATION_PATIENCE))
      << dump();
  tmux.keys({"C-c"});
  ASSERT_TRUE(tmux.wait_for_text("[interrupted: partial answer was not added to chat context]"))
      << dump();
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › Ask"); }))
      << dump();
  exit_with_ctrl_c();
  EXPECT_EQ(read_file(dir.path() / "stty-before"), read_file(dir.path() / "stty-after"));
  EXPECT_FALSE(read_file(dir.path() / "stty-before").empty());
}

TEST_F(TerminalInTmux, PopupOverlayAndScrolling) {
  start();
  tmux.text("/");
  ASSERT_TRUE(tmux.wait_for_text(" commands ")) << dump();
  const auto styled = tmux.screen(true);
  bool reversed_help = false;
  for (const std::string& row : styled) {
    const auto at_help = row.find(" › /help");
    if (at_help != std::string::npos) {
      reversed_help =
          std::regex_search(row.substr(0, at_help),
                            std::regex("\\x1b\\[(?:[0-9]*;)*7(?:;[0-9]*)*m(?:\\x1b\\[[0-9;]*m)*$"));
    }
  }
  EXPECT_TRUE(reversed_help) << join(styled, "\n");
  tmux.text("s");
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    // Four commands: a border, four rows and a border right above the composer.
    return starts_at(rows, 30, "╭─ commands") && starts_at(rows, 35, "╰─");
  })) << dump();
  for (int row = 31; row < 35; ++row) EXPECT_EQ(at(tmux.screen(), row, 36, 2), "/s") << dump();
  tmux.keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › Ask"); }))
      << dump();
  tmux.text("?");
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 31, " Shortcuts"); }))
      << dump();
  tmux.keys({"Escape"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return !starts_at(rows, 31, " Shortcuts"); }))
      << dump();

  // A transcript longer than the window.
  for (int i = 0; i < 10; ++i) {
    tmux.text("/status");
    tmux.keys({"Enter"});
  }
  // Keys are handled in order: once a typed "x" shows, every /status before it has run.
  tmux.text("x");
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › x"); }))
      << dump();
  tmux.keys({"BSpace"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return !starts_at(rows, 1, "  Sorrelby local session") && starts_at(rows, 37, "│ › Ask");
  })) << dump();
  const std::string newest = join(tmux.screen(), "\n");
  tmux.keys({"PageUp"});
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) { return join(rows, "\n") != newest; }))
      << dump();
  tmux.keys({"Home"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 0, "system:") && starts_at(rows, 1, "  Sorrelby local session");
  })) << dump();
  tmux.keys({"End"});
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) { return join(rows, "\n") == newest; }))
      << dump();
  exit_with_ctrl_c();
}

TEST_F(TerminalInTmux, ChatsFromLocalAnswers) {
  start();
  tmux.text("what time is it");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 7, "  #1 · 1 · Today", 1);
  })) << dump();
  tmux.keys({"C-n"});
  tmux.text("what time is it now");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 7, "  #2 · 1 · Today", 1) && starts_at(rows, 9, "  #1 · 1 · Today", 1);
  })) << dump();
  // Open the older chat from the list, then delete it with d, d.
  tmux.keys({"C-b"});
  ASSERT_TRUE(tmux.wait_for_text("Enter open · d delete")) << dump();
  tmux.keys({"Down"});
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 8, "›", 1); })) << dump();
  tmux.keys({"d"});
  ASSERT_TRUE(tmux.wait_for_text("delete pending: press d again")) << dump();
  tmux.keys({"d"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 7, "  #2 · 1 · Today", 1) && strip(at(rows, 9, 1, 20)).empty();
  })) << dump();
  exit_with_ctrl_c();
  ChatStore store(db());
  const auto threads = store.list_threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].thread_id, 2);
}

TEST_F(TerminalInTmux, SaveShowsItsOutcome) {
  start();
  tmux.text("what time is it");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("#1 · 1 · Today")) << dump();
  const std::string path = (dir.path() / "t.md").string();
  tmux.text("/save " + path);
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text(" Saved ")) << dump();
  const std::string saved = read_file(path);
  EXPECT_NE(saved.find("what time is it"), std::string::npos) << saved;
  tmux.text("/save /nonexistent/x.md");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text(" Could not save ")) << dump();
  EXPECT_EQ(tmux.display("#{pane_dead}"), "0");
  exit_with_ctrl_c();
}

// Another program, the sqlite3 shell, holds the chat database with BEGIN EXCLUSIVE for 12 s,
// past the client's 5 s busy wait: a question asked meanwhile is refused with the busy sentence
// in the status line and stays in the composer, the client goes on, and Enter after the hold
// saves it once.
TEST_F(TerminalInTmux, AQuestionUnderAnotherProgramsHoldIsSavedOnceAfterIt) {
  if (!std::filesystem::exists(SQLITE3)) GTEST_SKIP() << "no sqlite3 shell";
  start();
  const std::string question = "what time is it";
  const std::string composer = "│ › " + question;
  tmux.text(question);
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) { return starts_at(rows, 37, composer); }))
      << dump();
  ChildUnderTest holder(SQLITE3, {"-bail", db().string()}, base_environment());
  // The hold ends once the shell has slept its 12 s and the test has seen the refusal. "held"
  // comes from a command of its own: the shell's own output to a pipe waits in its buffer.
  holder.write_stdin(".timeout 10000\nBEGIN EXCLUSIVE;\n.system echo held\n.system sleep 12\n");
  ASSERT_TRUE(holder.wait_for_stdout("held", PATIENCE)) << holder.stderr_text();
  tmux.keys({"Enter"});
  const std::string busy = ChatDatabaseBusyError().what();
  EXPECT_TRUE(tmux.wait_for([&](const auto& rows) {
    return shown_status(rows, 32) == busy && starts_at(rows, 37, composer);
  })) << dump();
  EXPECT_EQ(tmux.display("#{pane_dead}"), "0");
  holder.write_stdin("COMMIT;\n");
  holder.close_stdin();
  ASSERT_EQ(holder.wait_exit(PATIENCE + 12s), 0) << holder.stderr_text();

  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("─ Answered locally ─")) << dump();
  EXPECT_TRUE(tmux.wait_for_text(" · 1 · Today")) << dump();
  EXPECT_EQ(tmux.display("#{pane_dead}"), "0");
  exit_with_ctrl_c();
  EXPECT_TRUE(read_file(dir.path() / "stderr").empty()) << dump();
  ChatStore store(db());
  int saved = 0;
  for (const ChatThread& thread : store.list_threads()) {
    for (const TurnPair& turn : store.load_turns(thread.thread_id)) {
      saved += turn.user_message == question ? 1 : 0;
    }
  }
  EXPECT_EQ(saved, 1);
}

TEST_F(TerminalInTmux, TerminalsThatCannotBeDriven) {
  struct Case {
    std::string term;
    std::string options;  // shell words after the client's own
    std::string message;
    bool type_to_blame;  // the terminal type is named, with what to use instead
  };
  const std::vector<Case> cases = {
      {"vt100", "", "the terminal refused", true},
      {"no-such-terminal-type", "", "cannot start the screen", true},
      // The pane is a terminal with a usable type; only the input is not.
      {"xterm-256color", "< /dev/null", "standard input is not a terminal", false},
      // Only the output is not: `terminal.sh > out.txt`. Nothing is drawn into the file.
      {"xterm-256color", "> " + shell_quote((dir.path() / "out.txt").string()),
       "standard output is not a terminal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term + " " + c.options);
    std::filesystem::remove(dir.path() / "status");
    Tmux own{dir.path()};
    own.start(command(c.options, c.term));
    EXPECT_EQ(own.wait_exit(dir.path() / "status"), 1);
    const std::string err = read_file(dir.path() / "stderr");
    EXPECT_NE(err.find("kestrane-terminal: error: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("terminal type '" + c.term + "'") != std::string::npos, c.type_to_blame)
        << err;
    EXPECT_EQ(err.find("use a colour terminal type such as xterm-256color") != std::string::npos,
              c.type_to_blame)
        << err;
    EXPECT_EQ(read_file(dir.path() / "stty-before"), read_file(dir.path() / "stty-after"));
  }
  EXPECT_EQ(read_file(dir.path() / "out.txt"), "");
}

TEST_F(TerminalInTmux, InvalidBytesNeverReachTheChats) {
  start();
  tmux.text("what time is it");
  tmux.bytes("ff");
  tmux.keys({"Enter"});
  tmux.text("what time is it");
  tmux.bytes("c3");
  tmux.keys({"Enter"});
  tmux.keys({"Enter"});
  tmux.text("what time is it");
  tmux.keys({"Enter"});
  // Each invalid byte is dropped alone: the three questions were all answered and saved.
  ASSERT_TRUE(tmux.wait_for_text("#1 · 3 · Today")) << dump();
  EXPECT_EQ(tmux.display("#{pane_dead}"), "0");
  exit_with_ctrl_c();
  ChatStore store(db());
  for (const ChatThread& thread : store.list_threads()) {
    EXPECT_TRUE(is_valid_utf8(thread.title));
    for (const TurnPair& turn : store.load_turns(thread.thread_id)) {
      EXPECT_TRUE(is_valid_utf8(turn.user_message));
      EXPECT_TRUE(is_valid_utf8(turn.assistant_response));
    }
  }
}

// A title stored with bidirectional controls (by a build that kept them) is drawn without
// them wherever the client shows it: the chat list, /chats and the opened chat.
TEST_F(TerminalInTmux, TitlesAreDrawnWithoutBidiControls) {
  {
    ChatStore store(db());
    store.save_turn(store.create_thread("placeholder"), "q", "a");
    SqliteConnection raw(db());
    auto stmt = raw.prepare("UPDATE threads SET title = ?");
    stmt.bind(1, std::string("Invoice \u202efdp.exe\u202c \u2066x\u2069"));
    stmt.run();
  }
  start();
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 6, "  Invoice fdp.exe x", 1);
  })) << dump();
  const std::filesystem::path output = dir.path() / "pane-output";
  tmux.record(output);
  tmux.text("/chats");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("1. #1 Invoice fdp.exe x (1 messages, Today)")) << dump();
  tmux.text("/open 1");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Loaded chat: Invoice fdp.exe x")) << dump();
  exit_with_ctrl_c();
  EXPECT_EQ(bidi_controls_in(read_file(output)), std::vector<std::string>{});
}

// A result link with bidirectional controls (the implicit marks included) is drawn with them
// percent-encoded on the /search lines, so it cannot read as another link; a result whose host
// holds one is not drawn at all.
TEST_F(TerminalInTmux, SearchLinksShowBidiControlsPercentEncoded) {
  TestHttpServer provider("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(http_response(
        200, "OK", {{"Content-Type", "application/json"}},
        "{\"results\": ["
        "{\"title\": \"Receipt\", \"url\": \"https://hostile\u200e-ten.example/\", "
        "\"content\": \"paid\"}, "
        "{\"title\": \"Ledger\", \"url\": \"https://hostile%D8%9C-ten.example/\", "
        "\"content\": \"kept\"}, "
        "{\"title\": \"Invoice\", \"url\": "
        "\"https://hostile-ten.example/\u202e/fdp.exe?\u2066x\u2069&m=\u200e\u200f\u061c\", "
        "\"content\": \"due\"}]}"));
  });
  environment = {{"SEARCH_PROVIDER", "searxng"}, {"SEARXNG_URL", provider.base_url()}};
  start();
  const std::filesystem::path output = dir.path() / "pane-output";
  tmux.record(output);
  tmux.text("/search invoice");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("[1] Invoice")) << dump();
  ASSERT_TRUE(
      tmux.wait_for_text("URL: https://hostile-ten.example/%E2%80%AE/fdp.exe?%E2%81%A6x%E2%81%A9"
                         "&m=%E2%80%8E%E2%80%8F%D8%9C"))
      << dump();
  exit_with_ctrl_c();
  const std::string drawn = read_file(output);
  EXPECT_EQ(bidi_controls_in(drawn), std::vector<std::string>{});
  EXPECT_EQ(drawn.find("Receipt"), std::string::npos);
  EXPECT_EQ(drawn.find("Ledger"), std::string::npos);
}

// Below 72 columns the chat list is not drawn: its keys are typed into the composer instead,
// so nothing is deleted or created, and the status row says why.
TEST_F(TerminalInTmux, ChatListKeysOnlyWhileTheListIsDrawn) {
  start();
  tmux.text("what time is it");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("#1 · 1 · Today")) << dump();

  // The list has the focus when the window narrows: the focus goes back to the composer.
  tmux.keys({"C-b"});
  ASSERT_TRUE(tmux.wait_for_text("Enter open · d delete")) << dump();
  tmux.resize(60, 24);
  const std::string narrow =
      "Terminal too narrow for the chat list: widen it to 72 columns or more";
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) { return shown_status(rows) == narrow; }))
      << dump();
  for (const char* key : {"d", "d", "n"}) tmux.keys({key});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return rstrip(at(rows, 21, 0)) == "│ › ddn"; }))
      << dump();

  // Ctrl+B in the narrow window says why nothing opens.
  for (int i = 0; i < 3; ++i) tmux.keys({"BSpace"});
  tmux.text("/auto-web on");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("─ Auto web on ─")) << dump();
  tmux.keys({"C-b"});
  ASSERT_TRUE(tmux.wait_for([&](const auto& rows) { return shown_status(rows) == narrow; }))
      << dump();
  for (const char* key : {"d", "d"}) tmux.keys({key});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return rstrip(at(rows, 21, 0)) == "│ › dd"; }))
      << dump();
  exit_with_ctrl_c();

  ChatStore store(db());
  const auto threads = store.list_threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].thread_id, 1);
  EXPECT_EQ(store.load_turns(1).size(), 1u);
}

// A message over the limit is refused with the text left in the composer to be shortened.
TEST_F(TerminalInTmux, RefusedMessageStaysInTheComposer) {
  start();
  const std::string typed = std::string(16000, 'x') + "END";
  tmux.text(typed);
  // The field shows the end of the text, the cursor in the spare column after it.
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return at(rows, 37, 130, 8) == "xxxxxEND"; },
                            GENERATION_PATIENCE))
      << dump();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text(
      "─ Message is too long (16,003 characters). Send at most 16,000 characters at a time. ─"))
      << dump();
  auto rows = tmux.screen();
  EXPECT_EQ(at(rows, 37, 32, 4), "│ › ") << dump();
  EXPECT_EQ(at(rows, 37, 36, 102), std::string(99, 'x') + "END") << dump();
  EXPECT_EQ(tmux.cursor(), std::pair(138, 37));
  // And it is the newest history entry: Up brings it back after the composer is emptied.
  tmux.keys({"C-a"});
  for (int i = 0; i < 3; ++i) tmux.keys({"Delete"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return at(rows, 37, 135, 3) == "xxx"; }))
      << dump();
  tmux.keys({"Up"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return at(rows, 37, 135, 3) == "END"; }))
      << dump();
  exit_with_ctrl_c();
  EXPECT_TRUE(ChatStore(db()).list_threads().empty());
}

// In a narrow window every status that says what to do is on screen whole, above the
// composer when the border is too short for it, also at the narrowest width drawn. A refused
// message is one Ctrl+U from gone, and Up still brings it back.
TEST_F(TerminalInTmux, StatusesShowWholeInNarrowWindows) {
  TestHttpServer provider("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(http_response(503, "Service Unavailable", {}, ""));
  });
  environment = {{"SEARCH_PROVIDER", "searxng"}, {"SEARXNG_URL", provider.base_url()}};
  start("", 64, 24);
  auto expect_whole = [&](const std::string& want) {
    for (int width : {40, 64}) {
      tmux.resize(width, 24);
      EXPECT_TRUE(tmux.wait_for([&](const auto& rows) {
        return tmux.display("#{window_width}") == std::to_string(width) &&
               shown_status(rows) == want;
      })) << width
          << "\n"
          << dump();
    }
  };

  tmux.keys({"C-b"});
  expect_whole("Terminal too narrow for the chat list: widen it to 72 columns or more");

  const std::string typed = std::string(16000, 'x') + "123456789";
  tmux.text(typed);
  auto field_ends_with_typed = [](const auto& rows) {
    return rstrip(at(rows, 21, 0)).ends_with("x123456789");
  };
  ASSERT_TRUE(tmux.wait_for(field_ends_with_typed, GENERATION_PATIENCE)) << dump();
  tmux.keys({"Enter"});
  expect_whole(
      "Message is too long (16,009 characters). Send at most 16,000 characters at a time.");
  tmux.keys({"C-u"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 21, "│ › Ask Gemma to do anything", 0);
  })) << dump();
  tmux.keys({"Up"});
  ASSERT_TRUE(tmux.wait_for(field_ends_with_typed)) << dump();
  tmux.keys({"C-u"});
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) {
    return starts_at(rows, 21, "│ › Ask Gemma to do anything", 0);
  })) << dump();

  tmux.text("/search kestrels");
  tmux.keys({"Enter"});
  expect_whole("Search failed: HTTPError: HTTP Error 503: Service Unavailable");
  exit_with_ctrl_c();
  EXPECT_TRUE(ChatStore(db()).list_threads().empty());
}

// The user's own SearXNG on loopback is searched; when it redirects to another loopback
// address, nothing connects there and the search fails with the reason on screen.
TEST_F(TerminalInTmux, OwnSearxngIsReachedButNotWhereItRedirects) {
  TestHttpServer elsewhere("127.0.0.2", [](const TestRequest&, TestConnection& connection) {
    connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                   R"({"results": [{"title": "Internal", "url": "https://x/"}]})"));
  });
  const std::string location = elsewhere.base_url() + "/search?q=moved&format=json";
  TestHttpServer instance("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    if (request.target.find("q=moved") != std::string::npos) {
      connection.write(http_response(302, "Found", {{"Location", location}}, ""));
      return;
    }
    connection.write(http_response(
        200, "OK", {{"Content-Type", "application/json"}},
        R"({"results": [{"title": "Kestrel sighting", "url": "https://example.com/k",)"
        R"( "content": "hovering"}]})"));
  });
  environment = {{"SEARCH_PROVIDER", "searxng"}, {"SEARXNG_URL", instance.base_url()}};
  start();
  tmux.text("/search kestrels");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("[1] Kestrel sighting")) << dump();

  tmux.text("/search moved");
  tmux.keys({"Enter"});
  const std::string want =
      "Search failed: URLError: <urlopen error search provider redirect URL resolved to a "
      "non-public address (" +
      elsewhere.base_url() +
      "); only the configured instance's own origin may be on a local network>";
  EXPECT_TRUE(tmux.wait_for([&](const auto& rows) { return shown_status(rows, 32) == want; }))
      << dump();
  EXPECT_EQ(instance.connections(), 2);
  EXPECT_EQ(elsewhere.connections(), 0);
  exit_with_ctrl_c();
  EXPECT_TRUE(read_file(dir.path() / "stderr").empty()) << dump();
}

// A SEARXNG_URL with a user name and password is not used: the first frame says so, and
// /search says only that, with nothing sent to the instance and the password shown nowhere.
TEST_F(TerminalInTmux, SearxngAddressWithCredentialsIsNotUsed) {
  TestHttpServer instance("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(
        http_response(200, "OK", {{"Content-Type", "application/json"}}, R"({"results": []})"));
  });
  const std::string base = instance.base_url();
  const std::string with_login = "http://kestrel:hunter2@" + base.substr(base.find("//") + 2);
  environment = {{"SEARCH_PROVIDER", "searxng"}, {"SEARXNG_URL", with_login}};
  start();
  const std::string unused =
      "SEARXNG_URL is not used: it holds a user name or password, which are never sent";
  EXPECT_TRUE(tmux.wait_for([&](const auto& rows) { return shown_status(rows, 32) == unused; }))
      << dump();
  tmux.text("/search kestrels");
  tmux.keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for([&](const auto& rows) {
    return shown_status(rows, 32) == "Search failed: RuntimeError: " + unused;
  })) << dump();
  EXPECT_EQ(dump().find("hunter2"), std::string::npos) << dump();
  exit_with_ctrl_c();
  EXPECT_EQ(instance.connections(), 0);
}

// The cursor stands right after the last character typed, in screen cells, for wide and
// combining text, whether the text fits the field or scrolls in it.
TEST_F(TerminalInTmux, CursorFollowsWideAndCombiningText) {
  struct Case {
    std::string piece;  // typed repeatedly
    int cells;          // the piece's width on screen
  };
  for (const Case& c : std::vector<Case>{{"漢字", 4}, {"😀", 2}, {"e\u0301", 1}}) {
    SCOPED_TRACE(c.piece);
    Tmux own{dir.path()};
    own.start(command(), 80, 24);
    ASSERT_TRUE(own.wait_for_text("Ask Gemma to do anything")) << join(own.screen(), "\n");
    std::string typed;
    for (int i = 0; i < 5; ++i) typed += c.piece;
    own.text(typed);
    // Fits: right after the text, at the content area's column + 4 + its cells.
    // At 40 columns the typing hint takes two footer rows, so the field is a row higher.
    auto field_row = [](int width) { return width == 40 ? 20 : 21; };
    for (auto [width, content_x] : {std::pair{80, 24}, std::pair{40, 0}, std::pair{120, 30}}) {
      own.resize(width, 24);
      const std::pair<int, int> want{content_x + 4 + 5 * c.cells, field_row(width)};
      EXPECT_TRUE(own.wait_for([&](const auto&) { return own.cursor() == want; }))
          << width << " " << own.cursor().first << "\n"
          << join(own.screen(), "\n");
    }
    // Longer than the field at every width: the field ends with the last characters typed,
    // the cursor right after them, at most the spare column.
    std::string more;
    for (int i = 0; i < 95; ++i) more += c.piece;
    own.text(more + "Z");
    for (int width : {120, 80, 40}) {
      own.resize(width, 24);
      EXPECT_TRUE(own.wait_for([&](const auto& rows) {
        const std::string row = rstrip(at(rows, field_row(width), 0));
        if (!row.ends_with(c.piece + "Z")) return false;
        const int after = cells(row);
        return after >= width - 3 && after <= width - 2 &&
               own.cursor() == std::pair(after, field_row(width));
      })) << width
          << "\n"
          << join(own.screen(), "\n");
    }
    own.keys({"C-c"});
  }
}

// Esc acts at once with no ESCDELAY set, where ncurses would wait a second for the rest of a
// key sequence. Closing the popup takes the same round through tmux and the screen as opening
// it, so the quickest of five closes is measured against the quickest of five openings: a
// second's wait shows above whatever the machine's load adds to both.
TEST_F(TerminalInTmux, EscActsAtOnce) {
  using Clock = std::chrono::steady_clock;
  start();
  Clock::duration quickest_open = Clock::duration::max();
  Clock::duration quickest_close = Clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    auto sent = Clock::now();
    tmux.text("/");
    ASSERT_TRUE(tmux.wait_for_text(" commands ")) << dump();
    quickest_open = std::min(quickest_open, Clock::now() - sent);
    sent = Clock::now();
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › Ask"); }))
        << dump();
    quickest_close = std::min(quickest_close, Clock::now() - sent);
  }
  EXPECT_LT(quickest_close, quickest_open + 500ms)
      << "opened in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(quickest_open).count()
      << " ms, closed in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(quickest_close).count() << " ms";
  exit_with_ctrl_c();
}

// Ctrl+C while a web search waits on a provider that holds its reply: the client stops the
// search and ends before the provider has answered (it would otherwise wait out its own
// request time-out, beyond the patience here); nothing of the search is shown or
// answered, and the terminal is left as it was.
class HeldSearchInTmux : public TerminalInTmux,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(HeldSearchInTmux, CtrlCStopsTheSearchAtOnce) {
  HeldSearchProvider provider;
  environment = {{"SEARCH_PROVIDER", "searxng"}, {"SEARXNG_URL", provider.url()}};
  start();
  const std::filesystem::path output = dir.path() / "pane-output";
  tmux.record(output);
  tmux.text(GetParam());
  tmux.keys({"Enter"});
  ASSERT_TRUE(provider.wait_arrived()) << dump();
  tmux.keys({"C-c"});
  EXPECT_EQ(tmux.wait_exit(dir.path() / "status", INTERRUPT_PATIENCE), 0) << dump();
  // Only now may the provider answer.
  provider.release();

  // The last frames last a moment only: they are read from what the client wrote. ncurses
  // sends only the cells that change, so "Search stopped" arrives as "stopped" written over
  // the "Searching web: " status drawn while the search ran.
  auto stopped_after_searching = [](const std::string& drawn) {
    const std::size_t searching = drawn.find("Searching web: ");
    return searching != std::string::npos && drawn.find("stopped", searching) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!stopped_after_searching(read_file(output)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string drawn = read_file(output);
  EXPECT_TRUE(stopped_after_searching(drawn)) << drawn;
  for (const char* never : {"Search results", "Held result", "Working", "gemma:"}) {
    EXPECT_EQ(drawn.find(never), std::string::npos) << never << "\n" << drawn;
  }
  EXPECT_EQ(provider.requests(), 1);
  EXPECT_TRUE(read_file(dir.path() / "stderr").empty()) << dump();
  EXPECT_EQ(read_file(dir.path() / "stty-before"), read_file(dir.path() / "stty-after"));
  EXPECT_TRUE(ChatStore(db()).list_threads().empty());
}

// The screen says the client is searching for as long as the provider holds its reply.
TEST_P(HeldSearchInTmux, StatusShowsWhileTheProviderHolds) {
  HeldSearchProvider provider;
  environment = {{"SEARCH_PROVIDER", "searxng"}, {"SEARXNG_URL", provider.url()}};
  start("--max-tokens 8");
  const std::string query = GetParam().substr(GetParam().find(' ') + 1);
  tmux.text(GetParam());
  tmux.keys({"Enter"});
  ASSERT_TRUE(provider.wait_arrived()) << dump();
  ASSERT_TRUE(tmux.wait_for_text("─ Searching web: " + query + " ─")) << dump();
  provider.release();
  ASSERT_TRUE(tmux.wait_for_text("[1] Held result", GENERATION_PATIENCE)) << dump();
  // The answer of "/web" ends by itself within 8 tokens.
  ASSERT_TRUE(tmux.wait_for([](const auto& rows) { return starts_at(rows, 37, "│ › Ask"); },
                            GENERATION_PATIENCE))
      << dump();
  exit_with_ctrl_c();
}

// Ctrl+C while a search waits on a name server that never answers (the client runs in
// namespaces of its own where the only name server reads queries and drops them): the
// lookup is given up on and the client quits at once, where the resolver itself would wait
// out its time-outs (5 s, then 10 s).
TEST_F(TerminalInTmux, CtrlCQuitsWhileTheNameServerIsSilent) {
  ChildUnderTest probe(SILENT_DNS_NAMESPACE_EXE, {"/bin/true"}, base_environment());
  probe.close_stdin();
  if (probe.wait_exit(10s) == 77) GTEST_SKIP() << probe.stderr_text();
  // A ThreadSanitizer build waits a second at exit while any other thread runs, as the
  // given-up lookup still does: that wait is the checker's, not the client's.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
    environment["TSAN_OPTIONS"] = std::string(tsan) + ":atexit_sleep_ms=0";
  }
  const std::filesystem::path queries = dir.path() / "queries";
  launcher =
      shell_quote(SILENT_DNS_NAMESPACE_EXE) + " --queries " + shell_quote(queries.string()) + " ";
  start();
  tmux.text("/search kestrels");
  tmux.keys({"Enter"});
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (read_file(queries).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(read_file(queries).empty()) << "no lookup reached the name server\n" << dump();
  tmux.keys({"C-c"});
  ASSERT_EQ(tmux.wait_exit(dir.path() / "status", INTERRUPT_PATIENCE), 0) << dump();
  EXPECT_TRUE(read_file(dir.path() / "stderr").empty()) << dump();
  EXPECT_EQ(read_file(dir.path() / "stty-before"), read_file(dir.path() / "stty-after"));
}

INSTANTIATE_TEST_SUITE_P(Commands, HeldSearchInTmux,
                         ::testing::Values("/search held query", "/web held question"),
                         [](const auto& info) { return info.index == 0 ? "Search" : "Web"; });

}  // namespace
}  // namespace kestrane::testing
