// Slash commands: statuses, transcript changes, settings and prompt-cache resets; numbers
// as typed; the "/status" line; chat commands; the Markdown transcript.
#include <fstream>
#include <sstream>

#include "backend/terminal/command_values.h"
#include "tests/terminal/terminal_fixture.h"

namespace kestrane {
namespace {

// Most tests here pass a typed line to handle_command() and then look at the status, the
// transcript and the settings.
class TuiCommands : public testing::TuiTest {
 protected:
  // Reads in binary mode so that line endings are compared as written. A file that cannot be
  // opened gives an empty string, so a missing file fails the comparison.
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

// Runs each line on a client of its own and checks every visible effect, including the ones that
// must not happen.
TEST_F(TuiCommands, CommandTable) {
  using Check = std::function<void(const GemmaTUI&)>;
  auto settings = [](const GemmaTUI& tui) { return tui.session.settings(); };
  // The reset field says whether the command must ask for a new prompt cache. Here /clear,
  // /thinking, /system and an accepted /repeat do, while /temp, /max, /raw and /auto-web do not.
  struct Case {
    std::string line;
    std::string status;                // "" = unchanged ("Ready")
    std::optional<std::string> added;  // the system message appended, if any
    bool reset;
    Check check;
  };
  // Command words ignore case, and an unknown one is reported in lower case. Extra words after
  // /exit, /help and /clear are ignored. Ranges differ: /temp takes -1 and /max takes -5, but
  // /repeat refuses anything below 1, such as 0.99, and keeps its 1.05. A refused value shows the
  // usage text and requests no reset.
  const std::vector<Case> cases = {
      {"/QUIT", "", {}, false, [](const GemmaTUI& t) { EXPECT_TRUE(t.should_exit); }},
      {"/Exit now", "", {}, false, [](const GemmaTUI& t) { EXPECT_TRUE(t.should_exit); }},
      {"/q", "", {}, false, [](const GemmaTUI& t) { EXPECT_TRUE(t.should_exit); }},
      {"/", "Unknown command: /", {}, false, nullptr},
      {"/Foo bar", "Unknown command: /foo", {}, false, nullptr},
      {"/help extra", "", std::string(TUI_HELP_TEXT), false, nullptr},
      {"/clear everything",
       "Cleared",
       {},
       true,
       [](const GemmaTUI& t) {
         // This command replaces the transcript instead of adding to it, so the loop below leaves
         // it out of the message count.
         EXPECT_EQ(t.messages, (std::vector<ChatMessage>{{"system", "Conversation cleared."}}));
       }},
      {"/thinking",
       "Thinking on",
       {},
       true,
       [&](const GemmaTUI& t) { EXPECT_TRUE(settings(t).enable_thinking); }},
      {"/thinking maybe", "Thinking on", {}, true, nullptr},
      {"/thinking ON", "Thinking on", {}, true, nullptr},
      {"/thinking 0", "Thinking off", {}, true, nullptr},
      {"/raw",
       "Raw tokens on",
       {},
       false,
       [&](const GemmaTUI& t) { EXPECT_TRUE(settings(t).show_special_tokens); }},
      {"/raw off", "Raw tokens off", {}, false, nullptr},
      {"/auto-web", "Auto web on", {}, false, [](const GemmaTUI& t) { EXPECT_TRUE(t.auto_web); }},
      {"/auto-web no", "Auto web off", {}, false, nullptr},
      {"/temp",
       "Usage: /temp 0.4",
       {},
       false,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).temperature, 1.0); }},
      {"/temp warm", "Usage: /temp 0.4", {}, false, nullptr},
      {"/temp -1",
       "Temperature -1",
       {},
       false,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).temperature, -1.0); }},
      {"/repeat 1",
       "Repetition penalty 1",
       {},
       true,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).repetition_penalty, 1.0); }},
      {"/repeat 0.99",
       "Usage: /repeat 1.05",
       {},
       false,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).repetition_penalty, 1.05); }},
      {"/repeat 1e999", "Usage: /repeat 1.05", {}, false, nullptr},
      {"/max 0",
       "Max tokens 0",
       {},
       false,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).max_tokens, 0); }},
      {"/max -5", "Max tokens -5", {}, false, nullptr},
      {"/max 1.5",
       "Usage: /max 1200",
       {},
       false,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).max_tokens, 1200); }},
      {"/max 99999999999999999999", "Usage: /max 1200", {}, false, nullptr},
      {"/system   ", "", std::string("You are a test."), false, nullptr},
      {"/system  Be brief. ",
       "System prompt updated",
       {},
       true,
       [&](const GemmaTUI& t) { EXPECT_EQ(settings(t).system, "Be brief."); }},
      {"/search   ", "Usage: /search current Gemma 4 benchmarks", {}, false, nullptr},
      {"/web  ", "Usage: /web What changed in llama.cpp this week?", {}, false, nullptr},
      {"/web " + std::string(16001, 'x'),
       "Message is too long (16,001 characters). Send at most 16,000 characters at a time.",
       {},
       false,
       [&](const GemmaTUI& t) {
         // Back in the composer, to be shortened; never in the history.
         EXPECT_EQ(t.input_text(), "/web " + std::string(16001, 'x'));
         // The limit applies to the question alone: 16,001 characters are reported, although the
         // line put back in the composer is five longer with "/web ".
         EXPECT_TRUE(t.input_history.empty());
       }},
      {"/delete!", "No chat selected", {}, false, nullptr},
      {"/delete", "No chat selected", {}, false, nullptr},
      {"/open", "Usage: /open <id|#>", {}, false, nullptr},
      {"/open 99", "Usage: /open <id|#>", {}, false, nullptr},
      {"/rename Budget", "No chat selected", {}, false, nullptr},
      {"/chats", "", std::string("No saved chats yet."), false, nullptr},
  };
  for (const Case& c : cases) {
    // Shortened because one of the lines has more than 16,000 characters.
    SCOPED_TRACE(c.line.substr(0, 40));
    // A new client starts from the default settings, so no case depends on the one before. The
    // database is shared, but none of these lines creates a chat, which is why /chats still finds
    // none at the end.
    auto tui = make();
    // Counted after the client is made, since its transcript may already hold a greeting.
    const std::size_t before = tui->messages.size();
    tui->handle_command(c.line);
    EXPECT_EQ(tui->status, c.status.empty() ? "Ready" : c.status);
    if (c.added) {
      ASSERT_EQ(tui->messages.size(), before + 1);
      EXPECT_EQ(tui->messages.back(), (ChatMessage{"system", *c.added}));
    } else if (c.line.rfind("/clear", 0) != 0) {
      EXPECT_EQ(tui->messages.size(), before);
    }
    EXPECT_EQ(tui->session.reset_requested(), c.reset);
    if (c.check) c.check(*tui);
  }
  // The blank searches and the overlong question must be turned away before any search is sent.
  EXPECT_TRUE(search->calls().empty());
}

TEST(TuiCommandValues, NumbersAsTyped) {
  // The whole text has to be a number, apart from spaces around it, so "0.4x" is refused. Too
  // large a value (1e999) is refused as well, but one too small to hold becomes 0. Words such as
  // "inf" and digits outside ASCII are not accepted.
  const std::vector<std::pair<std::string, std::optional<double>>> reals = {
      {"0.70", 0.7}, {" 1 ", 1.0},    {"-2", -2.0}, {"1e-3", 0.001}, {".5", 0.5},     {"5.", 5.0},
      {"+7", 7.0},   {"1e3", 1000.0}, {"0.4x", {}}, {"", {}},        {"abc", {}},     {"1e999", {}},
      {"inf", {}},   {"nan", {}},     {"1_0", {}},  {"\u0661", {}},  {"1e-999", 0.0}, {"١.٥", {}},
  };
  for (const auto& [text, value] : reals) EXPECT_EQ(read_command_real(text), value) << text;
  // Whole numbers only, so "1e3" fails here although it is a valid real. The largest 64-bit value
  // is accepted, and one more is refused instead of wrapping around.
  const std::vector<std::pair<std::string, std::optional<long long>>> integers = {
      {"+7", 7},
      {"007", 7},
      {" -5 ", -5},
      {"0", 0},
      {"1.5", {}},
      {"1e3", {}},
      {"", {}},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", {}},
      {"1_000", {}},
  };
  for (const auto& [text, value] : integers) EXPECT_EQ(read_command_integer(text), value) << text;
  // Six significant digits with trailing zeros dropped: 0.1234567 becomes 0.123457 and 1.0 becomes
  // "1". Very small or large values switch to an exponent.
  const std::vector<std::pair<double, std::string>> shown = {
      {0.4, "0.4"},       {1.0, "1"},           {1.05, "1.05"}, {0.1234567, "0.123457"},
      {0.00001, "1e-05"}, {2000000.0, "2e+06"}, {-1.0, "-1"},   {0.7, "0.7"},
  };
  for (const auto& [value, text] : shown) EXPECT_EQ(general_number_format(value), text) << text;
  // Only the text is tidied. "a/../b" stays as it is, because it need not mean "b" when "a" is a
  // symbolic link. "/" and "." must not shrink to nothing.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"a//b/./c/", "a/b/c"},
      {"./x.md", "x.md"},
      {"/tmp//x.md", "/tmp/x.md"},
      {"../up/x.md", "../up/x.md"},
      {"a/../b", "a/../b"},
      {"/", "/"},
      {".", "."},
  };
  for (const auto& [path, text] : paths) EXPECT_EQ(normal_path_text(path), text) << path;
}

TEST_F(TuiCommands, TheStatusLine) {
  auto tui = make();
  // Typed with a trailing zero to show that the status line prints the value read, 0.7, and not
  // the text.
  tui->handle_command("/temp 0.70");
  tui->handle_command("/status");
  // Compared as a whole, so the order and wording of the fields are fixed too. No chat is open
  // yet, hence "chat=None".
  EXPECT_EQ(tui->messages.back().text,
            "thinking=False, temp=0.7, top_p=0.95, top_k=64, repeat=1.05, max=1200, raw=False, "
            "chat=None, auto_web=False, search=duckduckgo, db=" +
                db_path().string() + ", model=" + model_dir().string());
  tui->start_new_chat();
  tui->handle_command("/thinking on");
  tui->handle_command("/status");
  EXPECT_NE(tui->messages.back().text.find("thinking=True"), std::string::npos);
  // The commas on both sides are part of the search, so that an id of 4 is not found inside 42.
  EXPECT_NE(
      tui->messages.back().text.find(", chat=" + std::to_string(*tui->current_thread_id) + ", "),
      std::string::npos);
}

TEST_F(TuiCommands, ChatCommands) {
  // Empty chats take the small ids, so list positions and ids differ.
  for (int i = 0; i < 3; ++i) store().create_thread();
  const std::int64_t older = store().create_thread("Older");
  store().save_turn(older, "q", "a");
  // Makes the second chat the more recent one, which puts it at position 1 and "Older" at position
  // 2.
  clock.advance_ms(1000);
  const std::int64_t open = store().create_thread("Trip plans");
  // Four turns are eight texts, yet the list below says "4 messages": the count is of turns.
  for (int i = 0; i < 4; ++i) store().save_turn(open, "q", "a");
  auto tui = make();
  tui->handle_command("/open " + std::to_string(open));
  tui->handle_command("/chats");
  // The star marks the open chat. The three empty chats are not listed.
  EXPECT_EQ(tui->messages.back().text, "Saved chats:\n1. #" + std::to_string(open) +
                                           " Trip plans (4 messages, Today) *\n2. #" +
                                           std::to_string(older) + " Older (1 messages, Today)");

  // A single word is the title even when it looks like a reference, and it goes to the open chat.
  tui->handle_command("/rename 3");
  EXPECT_EQ(store().get_thread(open)->title, "3");
  // With more text after it, "#2" is a reference, so the second chat is renamed and not the open
  // one.
  tui->handle_command("/rename #2 Budget notes");
  EXPECT_EQ(store().get_thread(older)->title, "Budget notes");
  // "Plain" names no chat, so both words form the title of the open chat.
  tui->handle_command("/rename  Plain title");
  EXPECT_EQ(store().get_thread(open)->title, "Plain title");

  tui->handle_command("/delete");
  EXPECT_EQ(tui->delete_pending_thread_id, open);
  // The form with "!" deletes at once, without a first request.
  tui->handle_command("/delete! #2");
  EXPECT_FALSE(store().get_thread(older));
  EXPECT_FALSE(tui->delete_pending_thread_id);  // a deletion drops the armed request
  // Because the earlier request was dropped, this one only arms again. The bare "/delete" after it
  // means the same open chat and so counts as the second request.
  tui->handle_command("/delete " + std::to_string(open));
  EXPECT_TRUE(store().get_thread(open));
  tui->handle_command("/delete");
  EXPECT_FALSE(store().get_thread(open));
  EXPECT_FALSE(tui->current_thread_id);
}

// Another program holds the chat database past the busy wait, for writes or for reads too:
// every chat command sent from the composer says so in the status line, changes nothing in the
// client or the database, and stays in the composer, where Enter runs it once the lock is gone.
TEST_F(TuiCommands, ChatCommandsUnderAnotherProgramsLockSayBusyAndChangeNothing) {
  // Keeps count of the waits for a lock, which each command is checked against below.
  testing::InstantLockWaits lock_waits;
  const std::int64_t first = store().create_thread("First");
  store().save_turn(first, "q1", "a1");
  clock.advance_ms(1000);
  const std::int64_t second = store().create_thread("Second");
  store().save_turn(second, "q2", "a2");
  auto tui = make();
  tui->load_thread(first);
  struct Case {
    std::string line;
    const char* lock;
    std::function<void()> ran;  // checks what the command did once the lock had gone
  };
  // The first two commands only need to read, so it takes an exclusive lock to stop them; for the
  // others the write lock is enough. The order matters, since all of them run on one client: /open
  // makes the second chat current, and /new moves away from it before it is deleted.
  const std::vector<Case> cases = {
      {"/chats", "BEGIN EXCLUSIVE",
       [&] { EXPECT_EQ(tui->messages.back().text.rfind("Saved chats:\n", 0), 0u); }},
      {"/open " + std::to_string(second), "BEGIN EXCLUSIVE",
       [&] { EXPECT_EQ(tui->current_thread_id, second); }},
      {"/rename " + std::to_string(first) + " Renamed", "BEGIN IMMEDIATE",
       [&] { EXPECT_EQ(store().get_thread(first)->title, "Renamed"); }},
      {"/new", "BEGIN IMMEDIATE", [&] { EXPECT_EQ(tui->status, "New chat"); }},
      {"/delete! " + std::to_string(second), "BEGIN IMMEDIATE",
       [&] { EXPECT_FALSE(store().get_thread(second)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " under " + c.lock);
    // Copies of the client's state, taken before the command so that each part can be compared
    // afterwards.
    const std::vector<ChatMessage> messages = tui->messages;
    const std::vector<ChatMessage> completed = tui->completed;
    const std::optional<std::int64_t> current = tui->current_thread_id;
    const std::vector<ChatThread> listed = tui->threads;
    // Read before the lock is taken, because the test's own read could be blocked by it as well.
    const std::vector<ChatThread> stored = store().list_threads(current);
    {
      SqliteConnection holder(db_path());
      holder.exec(c.lock);
      // Restarted once the lock is held, so that only the waits of this command are counted.
      lock_waits.restart();
      // Goes through the composer instead of handle_command(), since part of the check is that the
      // line stays there.
      EXPECT_NO_THROW(submit(*tui, c.line));
      EXPECT_EQ(tui->status, testing::DATABASE_BUSY);
      EXPECT_EQ(tui->input_text(), c.line);
      EXPECT_EQ(tui->messages, messages);
      EXPECT_EQ(tui->completed, completed);
      EXPECT_EQ(tui->current_thread_id, current);
      EXPECT_EQ(tui->threads, listed);
      // One wait for the whole command: waiting again for each further statement would multiply
      // the delay.
      EXPECT_TRUE(lock_waits.waited_once()) << lock_waits.waits.slept_ms() << " ms waited";
    }
    EXPECT_EQ(store().list_threads(current), stored);
    // Only Enter is sent; the line is still in the composer and is not typed again.
    tui->handle_key(Key::character(U'\n'));
    EXPECT_EQ(tui->input_text(), "");
    c.ran();
  }
}

TEST_F(TuiCommands, SaveWritesTheTranscriptOrSaysWhyNot) {
  auto tui = make();
  // System messages are left out of the file. Each text is trimmed at its ends only, so the first
  // line loses its indent while "  Line two" keeps it.
  tui->messages = {{"system", "hidden"},
                   {"user", "  Question?\n"},
                   {"assistant", "\n\n  Line one\n\n  Line two  \n\n"},
                   {"system", "also hidden"}};
  const std::filesystem::path file = dir / "out.md";
  // The path is given with "//./" in it, and the status shows it tidied.
  tui->handle_command("/save " + (dir.path().string() + "//./out.md"));
  EXPECT_EQ(read_file(file),
            "# Gemma 4 Chat\n\n## You\n\nQuestion?\n\n## Gemma\n\nLine one\n\n  Line two\n");
  EXPECT_EQ(tui->status, "Saved " + file.string());

  // With nothing but system messages, just the heading is written. The file from before is
  // replaced, not added to.
  tui->messages = {{"system", "only this"}};
  tui->save_chat(file.string());
  EXPECT_EQ(read_file(file), "# Gemma 4 Chat\n");

  // A missing folder is not created; the status gives the system's reason instead.
  tui->save_chat((dir / "missing" / "x.md").string());
  EXPECT_EQ(tui->status, "Could not save " + (dir / "missing" / "x.md").string() +
                             ": No such file or directory");
  // The trailing slash is dropped from the path in the status.
  tui->save_chat(dir.path().string() + "/");
  EXPECT_EQ(tui->status, "Could not save " + dir.path().string() + ": Is a directory");
  // Failures are told in the status line alone, so the transcript still has its one message.
  EXPECT_EQ(tui->messages.size(), 1u);

  // Without a path: a name from the local time, in the working folder.
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the command,
  // before any check.
  std::filesystem::current_path(dir.path());
  tui->handle_command("/save");
  std::filesystem::current_path(previous);
  // The name is built from the date and time of the fixture's clock, 15:07:00 on 5 March 2026.
  EXPECT_EQ(tui->status, "Saved gemma4-chat-20260305-150700.md");
  EXPECT_TRUE(std::filesystem::exists(dir / "gemma4-chat-20260305-150700.md"));
}

}  // namespace
}  // namespace kestrane
