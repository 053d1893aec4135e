// Chats as the client sees them: references, the two-step delete, the welcome view, new and
// opened chats, renames, titles and ages.
#include <functional>

#include "tests/support/patience.h"
#include "tests/terminal/terminal_fixture.h"

namespace kestrane {
namespace {

// Each test saves its chats through store() and then checks what the client shows, using the clock
// as the only source of passing time.
class TuiChats : public testing::TuiTest {
 protected:
  // Saves one turn as well as the chat, because a chat without turns is left out of the list
  // unless it is open. The turn is built from the title, so "Shorter" gives "q Shorter" and "a
  // Shorter", which later tests compare word for word.
  std::int64_t chat_with_turn(const std::string& title) {
    const std::int64_t id = store().create_thread(title);
    store().save_turn(id, "q " + title, "a " + title);
    clock.advance_ms(1000);  // distinct update times keep the list order fixed
    return id;
  }
};

// The list is set by hand, so no chat needs to exist in the database. The ids 12, 7 and 3 stand at
// positions 1, 2 and 3, which makes an id differ from its position except for the last.
TEST_F(TuiChats, ReferencesTryListedIdsThenPositions) {
  auto tui = make();
  tui->threads = {{12, "a", "", "", 1}, {7, "b", "", "", 1}, {3, "c", "", "", 1}};
  tui->current_thread_id = 12;
  struct Case {
    const char* arg;
    std::optional<std::int64_t> with_default;
    std::optional<std::int64_t> without_default;
  };
  // "7" is a listed id and wins; "2" is no id, so it is read as position 2, which holds chat 7.
  // Only the first word counts, with at most one "#" before it. Leading zeros do not overflow
  // however many there are, while a number of 30 significant digits names no chat.
  const std::vector<Case> cases = {
      {"7", 7, 7},
      {"2", 7, 7},
      {"#3", 3, 3},
      {"#4", {}, {}},
      {"0", {}, {}},
      {"5", {}, {}},
      {"abc", {}, {}},
      {"#", {}, {}},
      {"##3", {}, {}},
      {"-1", {}, {}},
      {"12 and more words", 12, 12},
      {"", 12, {}},
      {"   ", 12, {}},
      {"007", 7, 7},
      {"000000000000000000000000000003", 3, 3},
      {"123456789012345678901234567890", {}, {}},
      {"#000000000000000000000000000002", 7, 7},
  };
  // The flag matters only for a blank reference, which then means the open chat, 12. Text that
  // cannot be resolved, such as "abc" or "5", gives nothing even with the flag, so a mistyped
  // reference does not fall through to the open chat.
  for (const Case& c : cases) {
    EXPECT_EQ(tui->parse_thread_reference(c.arg, true), c.with_default) << c.arg;
    EXPECT_EQ(tui->parse_thread_reference(c.arg, false), c.without_default) << c.arg;
  }
}

// The first request only stores the id in delete_pending_thread_id; a second one for the same id
// within the window deletes the chat and empties the field.
TEST_F(TuiChats, TheSecondDeleteRequestDeletesWithinEightSeconds) {
  const std::int64_t a = chat_with_turn("A");
  const std::int64_t b = chat_with_turn("B");
  auto tui = make();

  tui->request_delete_thread(a);
  EXPECT_EQ(tui->status,
            "Press d again or run /delete " + std::to_string(a) + " again to delete: A");
  clock.advance_ms(7900);
  tui->request_delete_thread(a);
  EXPECT_EQ(tui->status, "Deleted chat " + std::to_string(a));
  EXPECT_FALSE(store().get_thread(a));
  EXPECT_FALSE(tui->delete_pending_thread_id);

  tui->request_delete_thread(b);
  // The window excludes its end: 8000 ms after the first request is too late, while 7999 ms after
  // the re-arming still deletes.
  clock.advance_ms(8000);
  tui->request_delete_thread(b);  // too late: armed again, with the new time
  EXPECT_TRUE(store().get_thread(b));
  EXPECT_EQ(tui->delete_pending_thread_id, b);
  clock.advance_ms(7999);
  tui->request_delete_thread(b);
  EXPECT_FALSE(store().get_thread(b));

  const std::int64_t c = chat_with_turn("C");
  const std::int64_t d = chat_with_turn("D");
  // C and D went straight into the store, so the client reads its list again before they are asked
  // for.
  tui->refresh_threads();
  tui->request_delete_thread(c);
  tui->request_delete_thread(d);
  tui->request_delete_thread(c);  // A, B, A: re-armed for A, nothing deleted
  EXPECT_TRUE(store().get_thread(c));
  EXPECT_TRUE(store().get_thread(d));
  EXPECT_EQ(tui->delete_pending_thread_id, c);

  tui->request_delete_thread(std::nullopt);
  EXPECT_EQ(tui->status, "No chat selected");

  // A failed delete keeps the request armed.
  tui->request_delete_thread(999);
  // Arming does not check that the chat exists. With no title to show, the prompt falls back to
  // "chat 999", and the failure appears only at the second request.
  EXPECT_EQ(tui->status, "Press d again or run /delete 999 again to delete: chat 999");
  tui->request_delete_thread(999);
  EXPECT_EQ(tui->status, "Could not delete chat 999");
  EXPECT_EQ(tui->delete_pending_thread_id, 999);
}

// Deleting some other chat must not touch the transcript, while deleting the open one replaces it
// with a single notice and leaves no chat open.
TEST_F(TuiChats, DeletingTheOpenChatLeavesTheWelcomeView) {
  const std::int64_t other = chat_with_turn("Other");
  const std::int64_t open = chat_with_turn("Open");
  auto tui = make();
  tui->load_thread(open);
  tui->delete_thread_now(other);
  // Three messages are the "Loaded chat" notice, the question and the answer. The completed list
  // holds no notices, hence two.
  EXPECT_EQ(tui->messages.size(), 3u);  // the transcript stays
  EXPECT_EQ(tui->completed.size(), 2u);

  tui->delete_thread_now(open);
  EXPECT_EQ(
      tui->messages,
      (std::vector<ChatMessage>{{"system", "Sorrelby local session. Deleted the current chat."}}));
  EXPECT_TRUE(tui->completed.empty());
  EXPECT_FALSE(tui->current_thread_id);
  EXPECT_EQ(tui->status, "Deleted chat " + std::to_string(open));
  EXPECT_TRUE(tui->threads.empty());
}

// Follows the two transcripts a client keeps: messages is what is shown, notices included, and
// completed holds only the finished turns.
TEST_F(TuiChats, OpeningNewAndEnsuredChats) {
  const std::int64_t saved = store().create_thread("Saved");
  // The answer is stored with its thought block. It stays whole in messages, but completed gets
  // just "Hello".
  store().save_turn(saved, "hi", "<|channel>thought\nx<channel|>Hello");
  auto tui = make();

  tui->load_thread(saved);
  EXPECT_EQ(tui->messages,
            (std::vector<ChatMessage>{{"system", "Loaded chat: Saved"},
                                      {"user", "hi"},
                                      {"assistant", "<|channel>thought\nx<channel|>Hello"}}));
  EXPECT_EQ(tui->completed, (std::vector<ChatMessage>{{"user", "hi"}, {"assistant", "Hello"}}));
  EXPECT_EQ(tui->status, "Opened Saved");
  EXPECT_EQ(tui->selected_thread_id(), saved);

  // A missing chat changes the status and nothing else, so the saved chat stays open.
  tui->load_thread(4242);
  EXPECT_EQ(tui->status, "Chat not found: 4242");
  EXPECT_EQ(tui->current_thread_id, saved);

  // Starts from a scrolled position so that the 0 checked further down proves a reset.
  tui->scroll_from_bottom = 30;
  tui->start_new_chat();
  // The new chat has its database row at once, before any message is sent, so the id can be read
  // here.
  const std::int64_t fresh = *tui->current_thread_id;
  EXPECT_EQ(tui->messages, (std::vector<ChatMessage>{{"system", "New conversation started."}}));
  EXPECT_EQ(tui->status, "New chat");
  EXPECT_EQ(tui->selected_thread_id(), fresh);
  // An empty chat is listed as long as it is the open one, so the list holds the saved chat and
  // the new one.
  EXPECT_EQ(tui->threads.size(), 2u);

  // A chat without turns opens with the same notice as a new one instead of "Loaded chat".
  tui->load_thread(fresh);
  EXPECT_EQ(tui->messages, (std::vector<ChatMessage>{{"system", "New conversation started."}}));
  EXPECT_EQ(tui->status, "Opened New conversation");
  EXPECT_EQ(tui->scroll_from_bottom, 0);

  tui->load_thread(saved);
  EXPECT_EQ(tui->threads.size(), 1u);  // the empty chat drops out of the list
  // Leaving the list is not deletion: no time has passed, and clean-up takes empty chats only once
  // they are old.
  EXPECT_TRUE(store().get_thread(fresh));

  EXPECT_EQ(tui->ensure_current_thread(), saved);
  // Deleted behind the client's back, so it still holds the id of a chat that is gone. The next
  // call has to notice this and make a replacement, and the call after that must return the same
  // one instead of making another.
  store().delete_thread(saved);
  const std::int64_t replacement = tui->ensure_current_thread();
  EXPECT_NE(replacement, saved);
  EXPECT_EQ(tui->ensure_current_thread(), replacement);
}

// The transcripts are rebuilt in place: a shorter chat opened after a longer one keeps
// nothing of it.
TEST_F(TuiChats, OpeningAShorterChatAfterALongerOne) {
  const std::int64_t longer = store().create_thread("Longer");
  store().save_turn(longer, "first question", "<|channel>thought\nx<channel|>First answer");
  store().save_turn(longer, "second question", "Second answer");
  const std::int64_t shorter = chat_with_turn("Shorter");
  auto tui = make();
  tui->load_thread(longer);
  EXPECT_EQ(tui->completed, (std::vector<ChatMessage>{{"user", "first question"},
                                                      {"assistant", "First answer"},
                                                      {"user", "second question"},
                                                      {"assistant", "Second answer"}}));
  // Three messages replace five here, so anything left over from the longer chat would show up at
  // the end.
  tui->load_thread(shorter);
  EXPECT_EQ(tui->messages, (std::vector<ChatMessage>{{"system", "Loaded chat: Shorter"},
                                                     {"user", "q Shorter"},
                                                     {"assistant", "a Shorter"}}));
  EXPECT_EQ(tui->completed,
            (std::vector<ChatMessage>{{"user", "q Shorter"}, {"assistant", "a Shorter"}}));
  tui->load_thread(longer);
  // One notice and two turns of two messages each make five. Entry 2 held "a Shorter" a moment ago
  // and must be the first answer again, thought block included.
  EXPECT_EQ(tui->messages.size(), 5u);
  EXPECT_EQ(tui->messages[2],
            (ChatMessage{"assistant", "<|channel>thought\nx<channel|>First answer"}));
}

TEST_F(TuiChats, Renames) {
  const std::int64_t first = chat_with_turn("First");
  // Saved a second later than the first, so it heads the list and First comes last.
  chat_with_turn("Second");
  auto tui = make();
  tui->rename_thread(std::nullopt, "x");
  EXPECT_EQ(tui->status, "No chat selected");
  // A title of spaces counts as no title, which gives the usage text instead of a blank name.
  tui->rename_thread(first, "   ");
  EXPECT_EQ(tui->status, "Usage: /rename [id|#] New title");
  tui->rename_thread(4242, "Title");
  EXPECT_EQ(tui->status, "Could not rename chat");
  EXPECT_EQ(tui->threads.back().thread_id, first);
  clock.advance_ms(1000);
  // Outer spaces are trimmed and inner runs shrink to one. A rename also counts as an update, so
  // the chat moves from the end of the list to the front.
  tui->rename_thread(first, "  Renamed   chat ");
  EXPECT_EQ(tui->status, "Chat renamed");
  EXPECT_EQ(tui->threads.front().thread_id, first);
  EXPECT_EQ(tui->threads.front().title, "Renamed chat");
  // An override would show the name reversed in the list; it is dropped with the isolates.
  tui->rename_thread(first, "Invoice \u202efdp.exe\u202c \u2066x\u2069");
  EXPECT_EQ(tui->status, "Chat renamed");
  EXPECT_EQ(tui->threads.front().title, "Invoice fdp.exe x");
  // The stored title is checked too: the characters are removed before saving, not just hidden
  // when the list is drawn.
  EXPECT_EQ(store().get_thread(first)->title, "Invoice fdp.exe x");
}

// Pruning the database refuses now fails nothing the user asked for: the start while another
// program holds the write lock past the busy time-out (reads still go on), a new chat and a
// saved turn while old empty chats cannot be deleted. A later clean-up takes them.
TEST_F(TuiChats, PruningTheDatabaseRefusesFailsNothing) {
  const std::int64_t kept = chat_with_turn("Kept");
  std::vector<std::int64_t> old_chats;
  // Makes an empty chat and then moves the clock on by 3,601 seconds, one second over an hour, so
  // that clean-up considers the chat old enough to delete.
  auto old_empty_chat = [&] {
    old_chats.push_back(store().create_thread());
    clock.advance_ms(3'601'000);
  };
  old_empty_chat();
  std::unique_ptr<GemmaTUI> tui;
  {
    // The write lock is held to the end of this block, so it covers the whole start of the client.
    SqliteConnection holder(db_path());
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_NO_THROW(tui = make());
  }
  ASSERT_TRUE(tui);
  // The old empty chat could not be deleted, yet it is not listed.
  ASSERT_EQ(tui->threads.size(), 1u);
  EXPECT_EQ(tui->threads[0].thread_id, kept);

  struct Case {
    std::string name;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"a new chat",
       [&] {
         tui->start_new_chat();
         EXPECT_EQ(tui->status, "New chat");
       }},
      {"a saved turn",
       [&] {
         // The reply has to be queued before the generation starts. The turn goes into the chat
         // the case above opened, which was empty, so exactly one turn is expected.
         runtime->generations.push_back(testing::FakeGeneration::of_texts({"Saved."}));
         tui->start_generation("hello");
         settle(*tui);
         ASSERT_TRUE(tui->current_thread_id);
         EXPECT_EQ(store().load_turns(*tui->current_thread_id).size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    // Gives each round a fresh chat to prune; without one, the trigger below would have nothing to
    // refuse.
    old_empty_chat();
    // A trigger belongs to the database, not to the connection that made it, so it also aborts
    // deletes coming from the client.
    SqliteConnection(db_path()).exec(
        "CREATE TRIGGER no_deletes BEFORE DELETE ON threads "
        "BEGIN SELECT RAISE(ABORT, 'chats are stuck'); END");
    EXPECT_NO_THROW(c.act()) << c.name;
    SqliteConnection(db_path()).exec("DROP TRIGGER no_deletes");
  }
  // The chat from the start and one from each case are all still there. With the trigger gone, the
  // next new chat clears out all of them.
  for (std::int64_t id : old_chats) EXPECT_TRUE(store().get_thread(id)) << id;
  tui->start_new_chat();
  for (std::int64_t id : old_chats) EXPECT_FALSE(store().get_thread(id)) << id;
}

// A turn the terminal answers into an empty chat made over an hour ago: housekeeping on
// another connection to the database (a backend's chat list, say) passes the chat by until the
// answer is saved in it.
TEST_F(TuiChats, HousekeepingElsewherePassesByTheChatATurnAnswersInto) {
  // The client comes first: one started after the clock has moved could prune the old chat itself.
  std::unique_ptr<GemmaTUI> tui = make();
  const std::int64_t old_chat = store().create_thread();
  clock.advance_ms(3'601'000);
  tui->load_thread(old_chat);
  ASSERT_EQ(tui->current_thread_id, old_chat);
  testing::FakeGeneration held = testing::FakeGeneration::of_texts({"Kept ", "here."});
  // Holds the answer partway, so that the clean-up runs while the turn is under way and nothing of
  // it is saved yet.
  held.block_at = 1;
  const auto reached = held.reached;
  const auto release = held.release;
  runtime->generations.push_back(held);
  tui->start_generation("hello");
  ASSERT_TRUE(reached->wait_for(testing::PATIENCE));
  ChatStore elsewhere(db_path());
  // Checking the result as well shows that the chat did not survive merely because the clean-up
  // failed.
  EXPECT_TRUE(elsewhere.try_cleanup_empty_threads());
  EXPECT_TRUE(elsewhere.get_thread(old_chat));
  release->set();
  settle(*tui);
  EXPECT_EQ(store().load_turns(old_chat), (std::vector<TurnPair>{{"hello", "Kept here."}}));
}

TEST(TuiChatTexts, TitlesFromTheFirstMessage) {
  const std::string seventy(70, 'w');
  // Letters outside ASCII and most punctuation act as word breaks, so "São" becomes "S" and "o".
  // The first six words are kept: "What s the weather in S". The result is then cut to 60
  // characters without another trim, so 59 letters and " bcd" end in a space. With no usable
  // character left, the default title is used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"What's the weather in São Paulo today?", "What s the weather in S"},
      {"Compare release 2.1 and 3.0-beta/rc_1 notes, please!!",
       "Compare release 2.1 and 3.0-beta/rc_1 notes"},
      {"Summarise e-mail #42 from finance: Q3 budget & forecast",
       "Summarise e-mail 42 from finance Q3"},
      {"¿¡", "New conversation"},
      {"", "New conversation"},
      {"   ", "New conversation"},
      {"日本語", "New conversation"},
      {seventy, std::string(60, 'w')},
      {std::string(59, 'a') + " bcd", std::string(59, 'a') + " "},
  };
  for (const auto& [text, title] : cases) {
    EXPECT_EQ(GemmaTUI::title_from_first_message(text), title) << text;
  }
}

TEST(TuiChatTexts, AgesByCalendarDate) {
  // Ten past midnight, so that hours and dates disagree: noon on the day before is only about
  // twelve hours ago but must read "Yesterday".
  ScopedClockOverride clock(testing::local_time_point(2026, 3, 5, 0, 10));
  // Counts back from noon, so a daylight-saving shift of an hour cannot move the result to another
  // date.
  auto days_ago = [](int days) {
    return iso_timestamp_s(testing::local_time_point(2026, 3, 5, 12) -
                           std::chrono::hours(24 * days));
  };
  // From 7 days on the age is days / 7 rounded down (29 gives 4w), and from 30 on it is days / 30
  // (59 gives 1mo, 800 gives 26mo); there is no unit for years. A date in the future reads
  // "Today".
  const std::vector<std::pair<int, std::string>> cases = {
      {-3, "Today"},   {0, "Today"},    {1, "Yesterday"},  {2, "2d ago"},     {6, "6d ago"},
      {7, "1w ago"},   {13, "1w ago"},  {14, "2w ago"},    {29, "4w ago"},    {30, "1mo ago"},
      {59, "1mo ago"}, {60, "2mo ago"}, {365, "12mo ago"}, {800, "26mo ago"},
  };
  for (const auto& [days, shown] : cases)
    EXPECT_EQ(GemmaTUI::time_ago(days_ago(days)), shown) << days;
  EXPECT_EQ(GemmaTUI::time_ago("2026-03-04T23:59:00"), "Yesterday");
  EXPECT_EQ(GemmaTUI::time_ago("2026-03-04"), "Yesterday");
  // The date as written, not converted from its offset.
  EXPECT_EQ(GemmaTUI::time_ago("2026-03-04T23:30:00-12:00"), "Yesterday");
  EXPECT_EQ(GemmaTUI::time_ago("not a date"), "");
  EXPECT_EQ(GemmaTUI::time_ago(""), "");
}

}  // namespace
}  // namespace kestrane
