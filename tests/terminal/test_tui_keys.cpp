// Key handling: what a key sequence does to the composer, the popup selection, the overlay,
// the focus, the scroll position, the exit flag and the stop signal; the popup's list; the
// chat list's keys; submitting.
#include "tests/terminal/terminal_fixture.h"

namespace kestrane {
namespace {

Key ch(char32_t cp) { return Key::character(cp); }
Key code(int value) { return Key::code(value); }
// The text is decoded to code points first, so "ñ" is one key although it takes two bytes in
// UTF-8, just as the composer receives one character per key press.
std::vector<Key> text(const std::string& utf8) {
  std::vector<Key> keys;
  for (char32_t cp : to_u32(utf8)) keys.push_back(ch(cp));
  return keys;
}
// Joins typed text and special keys into one sequence, so a case can read text("?") + {ESC}. The
// left side is taken by value and extended, which leaves the caller's vector unchanged.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Key CTRL_A = ch(1), CTRL_B = ch(2), CTRL_C = ch(3), CTRL_E = ch(5), TAB = ch(9),
          ENTER = ch(13), CTRL_L = ch(12), CTRL_N = ch(14), CTRL_U = ch(21), ESC = ch(27),
          BACKSPACE = ch(127);

class TuiKeys : public testing::TuiTest {};

TEST_F(TuiKeys, KeySequences) {
  struct Case {
    const char* name;
    std::string buffer;  // composer before the keys, cursor at its end
    bool generating;
    bool focus;
    std::vector<Key> keys;
    std::string want_buffer;
    // Counted in code points, not bytes or screen cells: an emoji followed by a blank leaves the
    // cursor at 2.
    long long want_cursor;
    // Index into the filtered popup list, from 0. It stays 0 while no popup key has moved it.
    long long want_selected;
    bool want_overlay;
    bool want_focus;
    // Lines between the newest transcript line and the bottom of the window. Page Up adds 8, so
    // three presses give 24. Home sets 10000 instead of measuring the transcript, and the drawing
    // code limits it to the oldest line.
    long long want_scroll;
    bool want_exit;
    bool want_stop;
  };
  // Popup cases depend on how many commands match. "/" lists 19, so Up from 0 wraps to 18. "/c"
  // lists two, so Down twice goes 0, 1, 0. "/s" lists four, so Up lands on 3: typing "e" then
  // shortens the list and pulls the selection back to 0, while deleting the "s" leaves it at 3. In
  // "held" two Lefts put the cursor at 2, Backspace removes "e", "ñ" goes in at 1 and Delete takes
  // the "l", which gives "hñd" with the cursor at 2.
  const std::vector<Case> cases = {
      {"ctrl+c idle exits", "", false, false, {CTRL_C}, "", 0, 0, false, false, 0, true, false},
      {"interrupt idle exits",
       "ab",
       false,
       false,
       {Key::interrupt()},
       "ab",
       2,
       0,
       false,
       false,
       0,
       true,
       false},
      {"ctrl+c generating stops",
       "",
       true,
       false,
       {CTRL_C, CTRL_C},
       "",
       0,
       0,
       false,
       false,
       0,
       false,
       true},
      {"interrupt generating stops",
       "",
       true,
       false,
       {Key::interrupt()},
       "",
       0,
       0,
       false,
       false,
       0,
       false,
       true},
      {"page up three times",
       "",
       false,
       false,
       {code(key_codes::PAGE_UP), code(key_codes::PAGE_UP), code(key_codes::PAGE_UP)},
       "",
       0,
       0,
       false,
       false,
       24,
       false,
       false},
      {"page down floors at zero",
       "",
       false,
       false,
       {code(key_codes::PAGE_UP), code(key_codes::PAGE_DOWN), code(key_codes::PAGE_DOWN)},
       "",
       0,
       0,
       false,
       false,
       0,
       false,
       false},
      {"home and end",
       "",
       false,
       false,
       {code(key_codes::HOME)},
       "",
       0,
       0,
       false,
       false,
       10000,
       false,
       false},
      {"generating drops keys but scrolls", "ab", true, false,
       text("x") + std::vector<Key>{ENTER, CTRL_B, CTRL_N, TAB, code(key_codes::LEFT),
                                    code(key_codes::UP), code(key_codes::PAGE_UP)},
       "ab", 2, 0, false, false, 8, false, false},
      {"ctrl+b toggles the focus",
       "",
       false,
       false,
       {CTRL_B},
       "",
       0,
       0,
       false,
       true,
       0,
       false,
       false},
      {"focused list ignores letters and ctrl+l", "ab", false, true,
       text("xyz?") + std::vector<Key>{CTRL_L}, "ab", 2, 0, false, true, 0, false, false},
      {"esc leaves the list", "", false, true, {ESC}, "", 0, 0, false, false, 0, false, false},
      {"? on empty toggles the overlay", "", false, false, text("?"), "", 0, 0, true, false, 0,
       false, false},
      {"? after text is typed", "a", false, false, text("?"), "a?", 2, 0, false, false, 0, false,
       false},
      {"esc with the popup clears the composer",
       "/ne",
       false,
       false,
       {ESC},
       "",
       0,
       0,
       false,
       false,
       0,
       false,
       false},
      {"esc without the popup hides the overlay", "", false, false,
       text("?") + std::vector<Key>{ESC}, "", 0, 0, false, false, 0, false, false},
      {"tab outside the popup does nothing",
       "hello",
       false,
       false,
       {TAB},
       "hello",
       5,
       0,
       false,
       false,
       0,
       false,
       false},
      {"tab completes without a blank",
       "/ne",
       false,
       false,
       {TAB},
       "/new",
       4,
       0,
       false,
       false,
       0,
       false,
       false},
      {"tab completes with a blank",
       "/se",
       false,
       false,
       {TAB},
       "/search ",
       8,
       0,
       false,
       false,
       0,
       false,
       false},
      {"editing in the middle", "held", false, false,
       std::vector<Key>{code(key_codes::LEFT), code(key_codes::LEFT), BACKSPACE} + text("ñ") +
           std::vector<Key>{code(key_codes::DELETE_CHAR)},
       "hñd", 2, 0, false, false, 0, false, false},
      {"edges change nothing", "ab", false, false,
       std::vector<Key>{code(key_codes::RIGHT), code(key_codes::DELETE_CHAR), CTRL_A, BACKSPACE,
                        code(key_codes::BACKSPACE), code(key_codes::LEFT)},
       "ab", 0, 0, false, false, 0, false, false},
      {"ctrl+e goes to the end",
       "ab",
       false,
       false,
       {CTRL_A, CTRL_E},
       "ab",
       2,
       0,
       false,
       false,
       0,
       false,
       false},
      // Ctrl+U empties the whole composer, wherever the cursor stands.
      {"ctrl+u clears the composer",
       "héld text",
       false,
       false,
       {code(key_codes::LEFT), code(key_codes::LEFT), CTRL_U},
       "",
       0,
       0,
       false,
       false,
       0,
       false,
       false},
      {"ctrl+u closes the popup and resets its selection",
       "/s",
       false,
       false,
       {code(key_codes::UP), CTRL_U},
       "",
       0,
       0,
       false,
       false,
       0,
       false,
       false},
      {"unprintable characters are dropped",
       "",
       false,
       false,
       {ch(0x200B), ch(0x00A0), ch(0x2028), ch(0xE000), ch(0xD800), Key::character(0x110000), TAB,
        ch(0x1F600), ch(U' ')},
       "\U0001F600 ",
       2,
       0,
       false,
       false,
       0,
       false,
       false},
      {"unknown key codes do nothing",
       "ab",
       false,
       false,
       {code(343), code(410)},
       "ab",
       2,
       0,
       false,
       false,
       0,
       false,
       false},
      {"up in the popup wraps to the last row",
       "/",
       false,
       false,
       {code(key_codes::UP)},
       "/",
       1,
       18,
       false,
       false,
       0,
       false,
       false},
      {"down in the popup wraps to the first",
       "/c",
       false,
       false,
       {code(key_codes::DOWN), code(key_codes::DOWN)},
       "/c",
       2,
       0,
       false,
       false,
       0,
       false,
       false},
      {"typing clamps the selection", "/s", false, false,
       std::vector<Key>{code(key_codes::UP)} + text("e"), "/se", 3, 0, false, false, 0, false,
       false},
      {"delete does not clamp",
       "/s",
       false,
       false,
       {code(key_codes::UP), CTRL_A, code(key_codes::RIGHT), code(key_codes::DELETE_CHAR)},
       "/",
       1,
       3,
       false,
       false,
       0,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case, so a selection, a scroll offset or a set stop signal cannot leak into
    // the next one.
    auto tui = make();
    // The composer is filled directly instead of through keys, so that the popup selection and the
    // history start untouched and a generating client, which drops typed keys, can still hold
    // text.
    tui->input_buffer = to_u32(c.buffer);
    tui->cursor = static_cast<long long>(tui->input_buffer.size());
    tui->generating = c.generating;
    tui->sidebar_focus = c.focus;
    for (const Key& key : c.keys) tui->handle_key(key);
    EXPECT_EQ(tui->input_text(), c.want_buffer);
    EXPECT_EQ(tui->cursor, c.want_cursor);
    EXPECT_EQ(tui->slash_selected, c.want_selected);
    EXPECT_EQ(tui->shortcut_overlay, c.want_overlay);
    EXPECT_EQ(tui->sidebar_focus, c.want_focus);
    // Ctrl+B moves the focus to the list and back but does not hide the list, so this holds in
    // every case.
    EXPECT_TRUE(tui->sidebar_visible);
    EXPECT_EQ(tui->scroll_from_bottom, c.want_scroll);
    EXPECT_EQ(tui->should_exit, c.want_exit);
    EXPECT_EQ(tui->stop_event->is_set(), c.want_stop);
    // Ctrl+C during a generation only asks it to stop: the signal is set and the status says so,
    // while the exit flag stays false, even after a second press.
    if (c.want_stop) {
      EXPECT_EQ(tui->status, "Interrupting...");
    }
    // The flag was set by hand with no generation started behind it, so it is cleared before the
    // client is destroyed at the end of the pass.
    tui->generating = false;
  }
}

TEST_F(TuiKeys, PopupLists) {
  auto tui = make();
  // Returns the names the popup would list for this composer text, in the order shown. Only the
  // buffer is set: the list depends on the text, not on the cursor.
  auto names = [&](const std::string& composer) {
    tui->input_buffer = to_u32(composer);
    std::vector<std::string> out;
    for (const SlashCommand& command : tui->filtered_slash_commands()) {
      out.emplace_back(command.name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // The popup needs a slash word and nothing after it. Even one trailing blank, as in "/new ",
  // closes it, because the user has moved on to the arguments.
  EXPECT_EQ(names("").size(), 0u);
  EXPECT_EQ(names("hello").size(), 0u);
  EXPECT_EQ(names("/web what").size(), 0u);
  EXPECT_EQ(names("/new ").size(), 0u);
  EXPECT_EQ(names("/").size(), 19u);
  // Matches keep the command table's order, which is not alphabetical: "/save" comes last here.
  EXPECT_EQ(names("/s"), (Names{"/search", "/system", "/status", "/save"}));
  EXPECT_EQ(names("/re"), (Names{"/rename", "/repeat"}));
  // Names that start with the typed word win over matches in the other texts. "/open" is described
  // as "Open a saved chat", yet "/c" does not list it.
  EXPECT_EQ(names("/c"), (Names{"/chats", "/clear"}));
  // Case and leading blanks are ignored when matching.
  EXPECT_EQ(names("/NE"), (Names{"/new"}));
  EXPECT_EQ(names("  /ne"), (Names{"/new"}));
  // No command name starts with "tok", so the other texts decide: "/max" takes "<tokens>".
  // "/model" finds "/status" in the same way.
  EXPECT_EQ(names("/tok"), (Names{"/max", "/raw"}));
  EXPECT_EQ(names("/model"), (Names{"/status"}));
  // An "x" inside a name, as in "/max", is not a match, so the list is empty and there is no
  // popup.
  EXPECT_EQ(names("/x"), Names{});
  EXPECT_EQ(names("//x"), Names{});

  tui->input_buffer = to_u32("/zz");
  tui->slash_selected = 2;
  // With no match there is nothing to select, and asking for the selection does not reset the
  // index: it is still 2 afterwards.
  EXPECT_FALSE(tui->selected_slash_command());
  EXPECT_EQ(tui->slash_selected, 2);
  // A command with a required argument waits in the composer for it. Those below are passed
  // without an argument text and can run at once.
  EXPECT_TRUE(GemmaTUI::should_hold_for_command_args({"/max", "<tokens>", ""}));
  for (const char* name : {"/thinking", "/delete", "/save", "/help", "/exit"}) {
    EXPECT_FALSE(GemmaTUI::should_hold_for_command_args({name, "", ""})) << name;
  }
}

TEST_F(TuiKeys, SubmittingThroughThePopup) {
  auto tui = make();
  // Enter runs the selected row, not the literal text: "/ne" selects "/new" and starts a new chat.
  submit(*tui, "/ne");
  EXPECT_EQ(tui->status, "New chat");
  EXPECT_EQ(tui->input_text(), "");

  // The first Enter completes "/web" to "/web " and holds it for the question. That blank closes
  // the popup, so the second Enter submits the command as it stands and gets the usage line.
  submit(*tui, "/web");
  EXPECT_EQ(tui->input_text(), "/web ");
  tui->handle_key(ENTER);
  EXPECT_EQ(tui->status, "Usage: /web What changed in llama.cpp this week?");

  submit(*tui, "/new");
  EXPECT_EQ(tui->input_text(), "");
  // A lone slash lists every command with the first row selected, and that row is "/help".
  submit(*tui, "/");
  EXPECT_EQ(tui->messages.back(), (ChatMessage{"system", std::string(TUI_HELP_TEXT)}));

  // Blank text is discarded: the composer empties and no generation starts.
  submit(*tui, "   ");
  EXPECT_EQ(tui->input_text(), "");
  EXPECT_FALSE(tui->generating);

  EXPECT_TRUE(tui->input_history.empty());  // command lines are never remembered

  // A refused message stays in the composer and in the history, to be shortened.
  const std::string long_text = std::string(16000, 'x') + "y";
  // 16,001 characters, one over the limit, are placed in the buffer directly instead of being
  // typed key by key.
  tui->input_buffer = to_u32(long_text);
  tui->cursor = 16001;
  // Compared after Enter to show that the refused message added nothing to the transcript.
  const std::size_t shown = tui->messages.size();
  tui->handle_key(ENTER);
  EXPECT_EQ(tui->input_text(), long_text);
  EXPECT_EQ(tui->cursor, 16001);
  EXPECT_EQ(tui->status,
            "Message is too long (16,001 characters). Send at most 16,000 characters at a time.");
  EXPECT_EQ(tui->input_history, std::vector<std::string>{long_text});
  EXPECT_FALSE(tui->generating);
  EXPECT_EQ(tui->messages.size(), shown);
  // Ctrl+U drops it from the composer only: Up brings it back.
  tui->handle_key(CTRL_U);
  EXPECT_EQ(tui->input_text(), "");
  EXPECT_EQ(tui->input_history, std::vector<std::string>{long_text});
  tui->handle_key(code(key_codes::UP));
  EXPECT_EQ(tui->input_text(), long_text);
  // Removing the final "y" leaves exactly 16,000 characters, which is still accepted: the limit is
  // inclusive.
  tui->handle_key(BACKSPACE);
  tui->handle_key(ENTER);
  EXPECT_TRUE(tui->generating);
  EXPECT_EQ(tui->input_text(), "");
  // Enter started a real generation this time, so it is settled before the client goes away.
  settle(*tui);
}

TEST_F(TuiKeys, APastedNewlineSubmitsWhatCameBefore) {
  auto tui = make();
  // The newline is character 10, not the 13 that Enter sends, and submits too. "/clear" starts no
  // generation, so the keys after it still reach the composer.
  type(*tui, "/clear\nxy");
  EXPECT_EQ(tui->status, "Cleared");
  EXPECT_EQ(tui->input_text(), "xy");

  tui->input_buffer.clear();
  tui->cursor = 0;
  // Here the newline starts a generation, and the keys of "there" arrive while it runs, when
  // typing is ignored.
  type(*tui, "hi\nthere");
  EXPECT_TRUE(tui->generating);
  EXPECT_EQ(tui->input_text(), "");  // the rest of the paste was dropped
  settle(*tui);
  // Read after settling, when the generation has finished: the message sent was "hi" alone.
  EXPECT_EQ(tui->completed.front(), (ChatMessage{"user", "hi"}));
}

TEST_F(TuiKeys, HistoryBrowsing) {
  auto tui = make();
  // Down with an empty history must leave the index unset rather than point at an entry that does
  // not exist.
  tui->handle_key(code(key_codes::DOWN));
  EXPECT_FALSE(tui->history_index);
  tui->input_history = {"a", "b"};
  std::vector<std::string> seen;
  // Down before any Up does nothing. Up then starts at the newest entry, "b", goes to "a" and
  // stays there. Down returns to "b" and stays as well: it does not go past the newest entry to an
  // empty composer.
  for (int key : {key_codes::DOWN, key_codes::UP, key_codes::UP, key_codes::UP, key_codes::DOWN,
                  key_codes::DOWN}) {
    tui->handle_key(code(key));
    seen.push_back(tui->input_text());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"", "b", "a", "a", "b", "b"}));
  // A recalled entry puts the cursor at its end, ready for editing.
  EXPECT_EQ(tui->cursor, 1);

  // A slash word that matches no command still browses.
  tui->input_buffer = to_u32("/zz");
  // The popup for "/zz" has no rows, so Up goes to the history. Browsing stood at "b", so it moves
  // on to "a" and replaces the typed text.
  tui->handle_key(code(key_codes::UP));
  EXPECT_EQ(tui->input_text(), "a");
}

TEST_F(TuiKeys, ChatListKeys) {
  auto tui = make();
  tui->sidebar_focus = true;
  tui->handle_key(ENTER);  // empty list: nothing
  tui->handle_key(ch(U'd'));
  EXPECT_EQ(tui->status, "No chat selected");

  const std::int64_t a = store().create_thread("A");
  store().save_turn(a, "q", "a");
  // One second apart, so the two chats get different times and B sorts first as the newer one.
  clock.advance_ms(1000);
  const std::int64_t b = store().create_thread("B");
  store().save_turn(b, "q", "b");
  tui->refresh_threads();  // B, A
  // The selection wraps at both ends: Up from row 0 goes to row 1, the last, and Down from there
  // returns to row 0.
  tui->handle_key(code(key_codes::UP));
  EXPECT_EQ(tui->sidebar_selected, 1);
  tui->handle_key(code(key_codes::DOWN));
  EXPECT_EQ(tui->sidebar_selected, 0);
  tui->handle_key(code(key_codes::DOWN));
  // Row 1 is A. Opening a chat keeps the focus on the list, so browsing can go on.
  tui->handle_key(ENTER);
  EXPECT_EQ(tui->current_thread_id, a);
  EXPECT_TRUE(tui->sidebar_focus);

  // Renaming is done through the composer: "r" writes the command with the chat's id and a
  // trailing blank, puts the cursor after it and moves the focus there, so only the title is left
  // to type.
  tui->handle_key(ch(U'r'));
  EXPECT_EQ(tui->input_text(), "/rename " + std::to_string(a) + " ");
  EXPECT_EQ(tui->cursor, static_cast<long long>(tui->input_buffer.size()));
  EXPECT_FALSE(tui->sidebar_focus);

  tui->sidebar_focus = true;
  // The list's letters work in upper case too.
  tui->handle_key(ch(U'N'));
  EXPECT_EQ(tui->status, "New chat");
  EXPECT_NE(tui->current_thread_id, a);
}

// The chat list is drawn only in a full frame at least 72 columns wide; in any other window
// its keys are typed into the composer, and a window that stops drawing it takes the focus.
TEST_F(TuiKeys, ChatListKeysNeedTheListOnScreen) {
  auto tui = make();
  const std::int64_t a = store().create_thread("A");
  store().save_turn(a, "q", "a");
  tui->refresh_threads();
  const std::string narrow = std::string(CHAT_LIST_TOO_NARROW_STATUS);
  struct Case {
    int rows;
    int columns;
    bool focus;
    std::string status;
  };
  // 71 columns is one short, and the status explains it. Nine rows are too few for a full frame at
  // any width, so there the status stays as it was. 10 by 72 is the smallest window whose list can
  // take the focus.
  for (const Case& c : std::vector<Case>{
           {40, 71, false, narrow}, {9, 140, false, "Ready"}, {10, 72, true, "Ready"}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
    tui->status = "Ready";
    tui->fit_to_window(c.rows, c.columns);
    tui->handle_key(CTRL_B);
    EXPECT_EQ(tui->sidebar_focus, c.focus);
    EXPECT_EQ(tui->status, c.status);
    // Ctrl+B toggles, so a focus left on would turn the next pass's press into a release.
    tui->sidebar_focus = false;
  }

  tui->fit_to_window(24, 60);
  // With the focus on the list these keys would start a chat and press delete twice. Here they
  // have to be plain text.
  for (const Key& key : text("ndd")) tui->handle_key(key);
  EXPECT_EQ(tui->input_text(), "ndd");
  EXPECT_EQ(tui->current_thread_id, std::nullopt);

  // Focus on the list, then the window narrows.
  tui->input_buffer.clear();
  tui->cursor = 0;
  tui->fit_to_window(24, 100);
  tui->handle_key(CTRL_B);
  ASSERT_TRUE(tui->sidebar_focus);
  // Resizing alone takes the focus away, with no key pressed. Otherwise the next "d" would act on
  // a list the user can no longer see.
  tui->fit_to_window(24, 71);
  EXPECT_FALSE(tui->sidebar_focus);
  EXPECT_EQ(tui->status, narrow);
  tui->handle_key(ch(U'd'));
  EXPECT_EQ(tui->input_text(), "d");
  // The "d" went to the composer, so no deletion is waiting for its second press and the chat is
  // still stored.
  EXPECT_FALSE(tui->delete_pending_thread_id);
  EXPECT_EQ(store().list_threads().size(), 1u);
}

}  // namespace
}  // namespace kestrane
