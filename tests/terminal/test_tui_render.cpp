// Frames drawn on an in-memory grid: layout bands, the composer's field, the sidebar and its
// window, the slash popup and the overlay, the footer's hint and settings, the status row,
// transcript lines and wrapping, and runs that never reach the window's last column.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "tests/support/grid_terminal.h"
#include "tests/terminal/terminal_fixture.h"

namespace kestrane::testing {
namespace {

// The settings line of a fresh client. It is 80 characters long but more in bytes because of the
// dots, so its length has to be taken in code points.
const std::string SUMMARY =
    "Gemma 4 E4B 4-bit · llama.cpp · thinking off · temp 1 · top_p 0.95 · repeat 1.05";

class RenderTest : public TuiTest {
 protected:
  // The fixture's base is constructed before the members, so make() can already be used here.
  RenderTest() : tui(make()) {}

  // Draws a frame at the given size.
  GridTerminal& frame(int rows, int columns) {
    // All frames of a test share this one grid, so a reference from an earlier call shows the
    // newest frame. Each call also checks that the drawing broke none of the grid's rules.
    grid.resize(rows, columns);
    tui->render(grid);
    // The streamed message is evaluated only on failure, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(grid.violations.empty()) << grid.violations.front();
    return grid;
  }

  // Ids start at 100 to tell them apart from list positions, and the last field equals the
  // position: "Chat 4" has "#104 · 4" on its second line.
  std::vector<ChatThread> chats(int count) {
    std::vector<ChatThread> list;
    for (int i = 0; i < count; ++i) {
      list.push_back(
          {100 + i, "Chat " + std::to_string(i), "2026-03-05 10:00:00", "2026-03-05 10:00:00", i});
    }
    return list;
  }

  std::unique_ptr<GemmaTUI> tui;
  GridTerminal grid{24, 80};
};

bool blank(const std::string& text) { return strip(text).empty(); }

TEST_F(RenderTest, TooSmallWindowsShowOnlyTheNotice) {
  // A full frame needs 10 rows and 40 columns. The first two sizes each miss one of these by one,
  // and the third leaves no room for any text.
  for (auto [rows, columns] : {std::pair{20, 39}, std::pair{9, 40}, std::pair{1, 1}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(columns));
    GridTerminal& g = frame(rows, columns);
    // The last column stays free, so the notice is cut to columns - 1 characters: at 1 by 1
    // nothing is left of it.
    EXPECT_EQ(rstrip(g.row_text(0)), cp_prefix("Terminal too small", columns - 1));
    for (int row = 1; row < rows; ++row) EXPECT_TRUE(blank(g.row_text(row))) << row;
    // One refresh per frame, even for the notice. The count is set back because the grid is kept
    // between passes.
    EXPECT_EQ(g.refreshes, 1);
    g.refreshes = 0;
  }
}

TEST_F(RenderTest, SmallestFullLayoutHasNoSidebarAndNoSummary) {
  // Ten rows from the bottom up: one footer row (9), three composer rows (6 to 8) and six
  // transcript rows (0 to 5).
  GridTerminal& g = frame(10, 40);
  EXPECT_EQ(rstrip(g.row_text(0)), "system:");
  EXPECT_EQ(g.text_at(6, 0, 3), "╭─ ");
  // A short status sits on the composer's top border.
  EXPECT_EQ(g.find(6, " Ready "), 2);
  EXPECT_EQ(g.text_at(7, 0, 28), "│ › Ask Gemma to do anything");
  EXPECT_EQ(g.text_at(8, 0, 2), "╰─");
  EXPECT_EQ(rstrip(g.row_text(9)), "  ? for shortcuts");
  // The typed text starts at column 4, after the border, a blank, the "›" and another blank. With
  // an empty composer the cursor covers the placeholder's first character.
  EXPECT_EQ(g.cursor, std::pair(7, 4));
  EXPECT_EQ(g.cursor_visibility, 1);
  // No right border on the last column.
  EXPECT_EQ(g.text_at(7, 39, 1), " ");
}

TEST_F(RenderTest, FullPopupLeavesOneTranscriptRow) {
  // All 19 commands would need 21 rows with the two borders. Of the 24 rows one goes to the
  // transcript, three to the composer and one to the footer, which leaves 19 for the popup: 17
  // commands and its borders.
  type(*tui, "/");
  GridTerminal& g = frame(24, 80);           // sidebar 24, content 56
  EXPECT_TRUE(blank(g.text_at(0, 24, 56)));  // the newest line: the greeting's closing one
  EXPECT_EQ(g.text_at(1, 24, 2), "╭─");
  EXPECT_EQ(g.find(1, " commands "), 26);
  EXPECT_EQ(g.text_at(2, 24, 10), "│ › /help ");
  EXPECT_TRUE(g.cell(2, 27).style.reverse);
  EXPECT_EQ(g.text_at(18, 24, 12), "│   /status ");  // item row 17 of 17
  EXPECT_EQ(g.text_at(19, 24, 2), "╰─");
  EXPECT_EQ(g.text_at(20, 24, 2), "╭─");
  EXPECT_EQ(g.text_at(21, 24, 5), "│ › /");
  EXPECT_EQ(g.text_at(22, 24, 2), "╰─");
  EXPECT_EQ(rstrip(g.text_at(23, 24, 56)), "  ↑/↓ select • Tab complete • Enter run • Esc dismiss");
}

TEST_F(RenderTest, TenRowsWithOverlayAndStatusRow) {
  tui->shortcut_overlay = true;
  tui->generating = true;
  // The fixture's clock reads 1000.0, so the elapsed time is 0 seconds.
  tui->generation_started_at = 1000.0;
  tui->status = "Starting generation...";
  GridTerminal& g = frame(10, 40);
  EXPECT_TRUE(blank(g.row_text(0)));
  // The overlay takes the rows left between one transcript row and the status row.
  EXPECT_EQ(rstrip(g.row_text(1)), " Shortcuts");
  EXPECT_TRUE(g.cell(1, 1).style.bold);
  // The overlay gets rows 1 to 4: row 0 is kept for the transcript, and the status, composer and
  // footer take rows 5 to 9. Further shortcut rows are cut off.
  EXPECT_EQ(rstrip(g.row_text(2)), "   Enter send    Ctrl+C interrupt/quit");
  EXPECT_EQ(rstrip(g.row_text(4)), "   Ctrl+U clear input");
  EXPECT_EQ(g.text_at(5, 4, 10), "Working 0s");
  EXPECT_EQ(g.text_at(6, 0, 2), "╭─");
  EXPECT_EQ(rstrip(g.text_at(7, 4, 35)), "Input disabled while Gemma works");
  EXPECT_EQ(g.text_at(8, 0, 2), "╰─");
  EXPECT_EQ(g.text_at(9, 0, 37), "  Ctrl+C interrupt • PgUp/PgDn scroll");
  // The cursor is hidden while the composer takes no input.
  EXPECT_EQ(g.cursor_visibility, 0);
}

TEST_F(RenderTest, TranscriptWindowFollowsTheScrollOffset) {
  tui->messages.clear();
  // Each message makes three lines: a heading, the indented text and an empty line. So line n of
  // the transcript is message n / 3, part n % 3.
  for (int i = 0; i < 20; ++i) tui->messages.push_back({"system", "line " + std::to_string(i)});
  // 60 lines, 20 transcript rows at 24 rows.
  struct Case {
    long long scroll;
    std::string top;
  };
  for (const Case& c : std::vector<Case>{
           {0, "  line 13"}, {4, "system:"}, {5, ""}, {40, "system:"}, {10000, "system:"}}) {
    tui->scroll_from_bottom = c.scroll;
    GridTerminal& g = frame(24, 60);
    EXPECT_EQ(rstrip(g.row_text(0)), c.top) << c.scroll;
  }
  tui->scroll_from_bottom = 0;
  EXPECT_TRUE(blank(frame(24, 60).row_text(19)));  // the closing empty line is newest
  tui->scroll_from_bottom = 10000;
  EXPECT_EQ(rstrip(frame(24, 60).row_text(1)), "  line 0");
}

// The field counts screen cells: double-width characters take two, combining marks none.
TEST_F(RenderTest, InputViewKeepsTheCursorInsideTheField) {
  struct Case {
    std::u32string text;
    // An index in code points, while the width and the resulting column are in screen cells.
    long long cursor;
    long long width;
    std::u32string view;
    long long column;
  };
  const std::u32string eight = U"abcdefgh";
  const std::u32string wide = U"漢字仮名交じり文";               // eight characters, sixteen cells
  const std::u32string marks = U"e\u0301e\u0301e\u0301e\u0301";  // four cells
  // The view is the stretch of text that ends with the character under the cursor, or with the
  // last one when the cursor is at the end. With "abcdefgh" in 5 cells, cursors 8 and 7 both show
  // "defgh", but the column is 5 in the first case, one past the text, and 4 in the second. A wide
  // character that does not fit whole is left out: 7 cells hold three of them and leave one cell
  // unused.
  for (const Case& c : std::vector<Case>{
           {eight, 8, 5, U"defgh", 5},
           {eight, 7, 5, U"defgh", 4},
           {eight, 6, 5, U"cdefg", 4},
           {eight, 2, 5, U"abcde", 2},
           {U"abc", 3, 5, U"abc", 3},
           {eight, 3, 0, U"", 0},
           {wide, 8, 6, U"じり文", 6},
           {wide, 8, 7, U"じり文", 6},
           {wide, 7, 6, U"じり文", 4},
           {wide, 3, 6, U"字仮名", 4},
           {wide, 0, 6, U"漢字仮", 0},
           {U"abc漢", 4, 4, U"bc漢", 4},
           {U"a漢b", 3, 2, U"b", 1},  // no half of a wide character
           {U"a😀b", 3, 10, U"a😀b", 4},
           {marks, 8, 5, marks, 4},
           {marks, 8, 3, U"e\u0301e\u0301e\u0301", 3},
           {marks, 7, 2, U"e\u0301e\u0301", 2},  // between a letter and its mark
           {U"\u0301ab", 3, 2, U"ab", 2},        // no mark without its letter
       }) {
    tui->input_buffer = c.text;
    tui->cursor = c.cursor;
    EXPECT_EQ(tui->input_view(c.width), std::pair(c.view, c.column))
        << to_utf8(c.text) << " " << c.cursor << "/" << c.width;
  }
}

// The cursor sits right after the last character typed, whatever the window's width.
TEST_F(RenderTest, ComposerCursorFollowsWideAndCombiningText) {
  for (const std::string piece : {"漢字", "😀", "e\u0301", "ab"}) {
    std::string typed;
    // Long enough to overflow every field below: the shortest, the 100 accented letters, takes 100
    // cells and the widest field has 84.
    for (int i = 0; i < 100; ++i) typed += piece;
    for (int width : {40, 80, 120}) {
      SCOPED_TRACE(piece + " at " + std::to_string(width));
      tui->input_buffer = to_u32(typed);
      tui->cursor = static_cast<long long>(tui->input_buffer.size());
      GridTerminal& g = frame(24, width);
      const int x = tui->sidebar_width(width);
      // At 40 columns the typing hint takes two footer rows.
      const int field_row = width == 40 ? 20 : 21;
      const std::string row = g.row_text(field_row);
      // The text fills the field up to the spare column, ending with what was typed last.
      const std::string field = rstrip(g.text_at(field_row, x + 4, width - x - 6));
      // The end of the text has to stay visible, since the cursor is there.
      EXPECT_TRUE(field.ends_with(piece)) << field;
      int last = width - 3;
      // Walks left to the last cell that holds text. The right half of a wide character has no
      // text of its own but is marked as a continuation, and has to count as filled.
      while (last > x + 4 && g.cell(field_row, last).text.empty() &&
             !g.cell(field_row, last).continuation) {
        --last;
      }
      EXPECT_EQ(g.cursor, std::pair(field_row, last + 1)) << row;
      // Text ends at column width - 3, the cursor takes width - 2, and the last column stays
      // unused. The three fields are 34, 50 and 84 cells wide, all even, so double-width
      // characters fill them exactly.
      EXPECT_EQ(last + 1, width - 2);  // the field is full: the spare column
    }
  }
  // In the middle of wide text: on the character after the cursor.
  tui->input_buffer = to_u32("漢字仮名");
  tui->cursor = 2;
  // The two characters before the cursor take four cells, so it stands at 4 + 4 = 8.
  EXPECT_EQ(frame(24, 40).cursor, std::pair(20, 8));
}

TEST_F(RenderTest, ComposerCursorStopsAtTheSpareColumn) {
  tui->input_buffer = std::u32string(60, U'x');
  tui->cursor = 60;
  GridTerminal& g = frame(10, 60);
  // The field runs from column 4 to 57, which is 54 cells, so 54 of the 60 characters show and the
  // cursor takes the spare column 58.
  EXPECT_EQ(g.cursor, std::pair(7, 58));
  EXPECT_EQ(g.text_at(7, 4, 55), std::string(54, 'x') + " ");
  EXPECT_EQ(rstrip(g.row_text(9)), "  enter send • Ctrl+A/E move • ↑/↓ history");
}

TEST_F(RenderTest, SidebarWidthByWindowWidth) {
  // A quarter of the window, but at least 24 and at most 32 columns: 72 / 4 is 18 and becomes 24,
  // 127 / 4 is 31, and 400 / 4 is cut to 32. Below 72 columns there is no sidebar at all.
  for (auto [window, expected] : std::vector<std::pair<int, int>>{
           {71, 0}, {72, 24}, {99, 24}, {100, 25}, {127, 31}, {128, 32}, {400, 32}}) {
    EXPECT_EQ(tui->sidebar_width(window), expected) << window;
  }
  // Hiding it gives the whole width to the transcript, which then starts at column 0.
  tui->sidebar_visible = false;
  EXPECT_EQ(tui->sidebar_width(200), 0);
  EXPECT_EQ(frame(24, 200).text_at(0, 0, 7), "system:");
}

TEST_F(RenderTest, SidebarWithoutChats) {
  GridTerminal& g = frame(24, 100);
  EXPECT_EQ(g.text_at(0, 0, 10), " Sorrelby ");
  // The style's fields are color pair, bold, dim and reverse, in that order.
  EXPECT_EQ(g.cell(0, 1).style, (TextStyle{5, true, false, false}));
  EXPECT_EQ(g.text_at(1, 1, 13), "Gemma 4 local");
  EXPECT_EQ(g.text_at(3, 1, 10), "+ New chat");
  EXPECT_EQ(g.text_at(4, 1, 6), "Ctrl+N");
  EXPECT_EQ(g.text_at(6, 1, 14), "No saved chats");
  EXPECT_EQ(g.text_at(22, 1, 12), "Ctrl+B chats");
  // The sidebar is 25 columns wide here, and its right border fills column 24 from the top row to
  // the bottom one.
  for (int row = 0; row < 24; ++row) EXPECT_EQ(g.text_at(row, 24, 1), "│") << row;
}

TEST_F(RenderTest, SidebarWindowFollowsTheSelection) {
  tui->threads = chats(20);
  tui->sidebar_focus = true;
  struct Case {
    long long selected;
    int first_shown;
    int highlighted_row;
  };
  // Seven chats fit, two rows each, from row 6. The window moves only as far as the selection
  // needs: selecting 10 shows 4 to 10 with the selection at the bottom, in row 6 + 2 * 6 = 18.
  // Selecting 3 needs no shift, so it is in row 12.
  for (const Case& c : std::vector<Case>{{10, 4, 18}, {3, 0, 12}}) {
    tui->sidebar_selected = c.selected;
    GridTerminal& g = frame(24, 100);
    for (int offset = 0; offset < 7; ++offset) {
      const int row = 6 + 2 * offset;
      EXPECT_EQ(rstrip(g.text_at(row, 1, 22)), "  Chat " + std::to_string(c.first_shown + offset));
      EXPECT_EQ(g.cell(row, 3).style.reverse, row == c.highlighted_row) << row;
    }
    EXPECT_TRUE(blank(g.text_at(20, 1, 22)));
    EXPECT_EQ(g.text_at(22, 1, 21), "Enter open · d delete");
  }
  tui->threads = chats(5);
  // A selection past the end, as after the list has shrunk, is drawn on the last chat: index 4, in
  // row 14.
  tui->sidebar_selected = 9;
  GridTerminal& g = frame(24, 100);
  EXPECT_TRUE(g.cell(14, 3).style.reverse);
  EXPECT_EQ(rstrip(g.text_at(14, 1, 22)), "  Chat 4");
  EXPECT_EQ(rstrip(g.text_at(15, 1, 22)), "  #104 · 4 · Today");
}

TEST_F(RenderTest, OpenChatIsGreenWithAMarkerUnlessSelected) {
  tui->threads = chats(3);
  tui->current_thread_id = 101;
  // The open chat is 101, the second one, so the only row on screen must not be green.
  GridTerminal& g = frame(10, 100);  // one chat shown: the first
  EXPECT_EQ(g.cell(6, 3).style.color_pair, 0);
  // Moving the selection brings Chat 1 into the one visible place. Without the focus the selection
  // is not highlighted, so the green and the "›" mark the open chat.
  tui->sidebar_selected = 1;
  frame(10, 100);
  EXPECT_EQ(g.text_at(6, 1, 8), "› Chat 1");
  EXPECT_EQ(g.cell(6, 3).style, (TextStyle{2, false, false, false}));
  EXPECT_EQ(g.text_at(8, 1, 12), "Ctrl+B chats");
  tui->sidebar_focus = true;
  frame(10, 100);
  // With the focus the reversed selection replaces the green. The "›" stays, so the open chat can
  // still be recognized.
  EXPECT_EQ(g.cell(6, 3).style, (TextStyle{0, false, false, true}));
  EXPECT_EQ(g.text_at(6, 1, 8), "› Chat 1");
}

TEST_F(RenderTest, LongTitlesAndUnreadableDates) {
  tui->threads = chats(1);
  tui->threads[0].title = std::string(20, 'a');  // width 25: room for 20
  // A date that cannot be read must not break the drawing: the row still shows the id and the
  // count.
  tui->threads[0].last_updated = "never";
  GridTerminal& g = frame(24, 100);
  EXPECT_EQ(rstrip(g.text_at(6, 1, 23)), "  " + std::string(20, 'a'));
  EXPECT_EQ(g.text_at(7, 1, 13), "  #100 · 0 · ");
  // One character more than fits: the title keeps 19 and the ellipsis takes the twentieth place.
  tui->threads[0].title += "b";
  frame(24, 100);
  EXPECT_EQ(rstrip(g.text_at(6, 1, 23)), "  " + std::string(19, 'a') + "…");
}

TEST(Truncate, CutsByCharactersWithAnEllipsis) {
  struct Case {
    std::string text;
    long long width;
    std::string expected;
  };
  // The ellipsis counts toward the width, so 4 leaves three letters. At width 1 there is no room
  // for both and the letter is kept. Zero and negative widths give empty text. The width counts
  // characters, not cells: "日本語…" passes for 4.
  for (const Case& c : std::vector<Case>{{"abcdef", 4, "abc…"},
                                         {"abc", 3, "abc"},
                                         {"abc", 9, "abc"},
                                         {"abc", 1, "a"},
                                         {"abc", 0, ""},
                                         {"abc", -2, ""},
                                         {"", 5, ""},
                                         {"日本語テキスト", 4, "日本語…"}}) {
    EXPECT_EQ(GemmaTUI::truncate(c.text, c.width), c.expected) << c.text << " " << c.width;
  }
}

TEST(SlashPopupHeight, ByItemsAndRoom) {
  // Two borders are added to the items and the sum is limited to the room: 19 items want 21 rows
  // and get 19. Without a limit they get all 21. One item with its borders is the minimum, so 3 is
  // returned even when the room is less, and no items means no popup.
  EXPECT_EQ(GemmaTUI::slash_popup_height(0, 10), 0);
  EXPECT_EQ(GemmaTUI::slash_popup_height(1, 10), 3);
  EXPECT_EQ(GemmaTUI::slash_popup_height(19, 19), 19);
  EXPECT_EQ(GemmaTUI::slash_popup_height(19, std::nullopt), 21);
  EXPECT_EQ(GemmaTUI::slash_popup_height(5, 1), 3);
  EXPECT_EQ(GemmaTUI::slash_popup_height(5, 2), 3);
}

TEST_F(RenderTest, PopupWindowEndsWithTheSelection) {
  type(*tui, "/");
  struct Case {
    long long selected;
    int first;
  };
  const std::vector<SlashCommand> all(SLASH_COMMANDS.begin(), SLASH_COMMANDS.end());
  // With 17 rows for 19 commands, selection 17 shifts the list by one and 18 by two. Going back to
  // 17 shifts it back to one, so the window follows from the selection alone and not from earlier
  // frames. Index 40 is drawn as the last command, 18.
  for (const Case& c : std::vector<Case>{{16, 0}, {17, 1}, {18, 2}, {17, 1}, {40, 2}}) {
    tui->slash_selected = c.selected;
    GridTerminal& g = frame(24, 80);
    for (int offset = 0; offset < 17; ++offset) {
      const std::string name(all[static_cast<std::size_t>(c.first + offset)].name);
      // The sidebar takes 24 columns; the border, a blank, the marker and another blank come next,
      // so names start at column 28.
      EXPECT_EQ(g.text_at(2 + offset, 28, static_cast<int>(name.size())), name);
    }
    // Row 2 is the first item row. The selection is limited to the last index before the window's
    // start is taken off: for 40 that is 2 + 18 - 2 = 18.
    const int selected_row = 2 + static_cast<int>(std::min(c.selected, 18LL)) - c.first;
    EXPECT_EQ(g.text_at(selected_row, 26, 1), "›") << c.selected;
    EXPECT_TRUE(g.cell(selected_row, 26).style.reverse);
  }
}

TEST_F(RenderTest, PopupRowsAtNarrowAndWideWidths) {
  grid.resize(10, 60);
  const std::vector<SlashCommand> items = {SLASH_COMMANDS[8], SLASH_COMMANDS[1]};
  // Called directly, with a width and height no frame would give two items: 20 columns and five
  // rows, one more than the items and borders need.
  tui->render_slash_popup(grid, 0, 0, 20, items, 5);
  EXPECT_EQ(grid.text_at(0, 0, 14), "╭─ commands ──");
  EXPECT_EQ(grid.text_at(1, 0, 20), "│ › /auto-web on|o │");  // no room for a description
  EXPECT_EQ(grid.text_at(2, 0, 20), "│   /new Start a n │");
  EXPECT_EQ(grid.text_at(3, 0, 20), "│                  │");  // an extra row: sides only
  EXPECT_EQ(grid.text_at(4, 0, 3), "╰──");

  grid.erase();
  tui->slash_selected = 0;
  tui->render_slash_popup(grid, 0, 0, 40, {SLASH_COMMANDS[3]}, 3);
  EXPECT_EQ(grid.text_at(1, 1, 15), " › /open <id|#>");
  EXPECT_EQ(grid.text_at(1, 21, 17), "Open a saved chat");
  EXPECT_EQ(grid.cell(1, 21).style, (TextStyle{0, false, true, true}));
  // The highlight covers the command and its description but not the gap between them, which is
  // only dim.
  EXPECT_EQ(grid.cell(1, 18).style, (TextStyle{0, false, true, false}));
  EXPECT_EQ(grid.text_at(1, 38, 2), " │");
  EXPECT_TRUE(grid.violations.empty());
}

// Every shortcut shows whole at every width: a group goes on to the next row instead.
TEST_F(RenderTest, OverlayShowsEveryShortcutWhole) {
  tui->shortcut_overlay = true;
  const std::vector<std::string> shortcuts = {
      "Enter send",       "Ctrl+C interrupt/quit", "Ctrl+B chats",
      "Ctrl+N new chat",  "Ctrl+U clear input",    "/new",
      "/chats",           "/open <id|#>",          "/delete [id|#]",
      "/rename <title>",  "/search <query>",       "/web <question>",
      "/auto-web on|off", "/save [path]",          "/temp <n>",
      "/repeat <n>",      "/max <tokens>",         "/thinking on|off",
      "/raw on|off"};
  for (int width : {40, 64, 80, 140}) {
    SCOPED_TRACE(width);
    GridTerminal& g = frame(30, width);
    const int x = tui->sidebar_width(width);
    int title = -1;
    // The overlay's position depends on how its rows wrap at this width, so its title is searched
    // for instead of assumed.
    for (int row = 0; row < 30 && title < 0; ++row) {
      if (rstrip(g.text_at(row, x, width - x)) == " Shortcuts") title = row;
    }
    ASSERT_GE(title, 0);
    std::string shown;
    for (int row = title + 1; g.text_at(row, x, 1) != "╭"; ++row) {
      // The newline keeps rows apart in the search: a shortcut split over two rows would not be
      // found and would fail the check.
      shown += g.text_at(row, x, width - x) + "\n";
    }
    for (const std::string& shortcut : shortcuts) {
      EXPECT_NE(shown.find(shortcut), std::string::npos) << shortcut << "\n" << shown;
    }
  }
  // Wide enough, each group keeps one row.
  EXPECT_EQ(tui->overlay_lines(108).size(), 5u);
}

TEST_F(RenderTest, FooterHintFromStrongestToWeakest) {
  grid.resize(10, 200);
  // The first footer row shows which hint won. States are added one after the other below, and a
  // stronger one has to replace the hint of a weaker one that is still set.
  auto hint = [&] { return tui->footer_lines(100).front(); };
  auto starts = [](const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
  };
  EXPECT_TRUE(starts(hint(), "  ? for shortcuts")) << hint();
  tui->sidebar_focus = true;
  EXPECT_TRUE(starts(hint(), "  sidebar: ↑/↓ select")) << hint();
  tui->input_buffer = U"hi";
  EXPECT_TRUE(starts(hint(), "  enter send • Ctrl+A/E move")) << hint();
  tui->delete_pending_thread_id = 7;
  // The clock reads 1000.0. A pending deletion counts for less than 8 seconds: at 7.9 its hint
  // shows, and at exactly 8.0 it has expired and the typing hint returns.
  tui->delete_pending_at = 1000.0 - 7.9;
  EXPECT_TRUE(starts(hint(), "  delete pending: press d again")) << hint();
  tui->delete_pending_at = 1000.0 - 8.0;
  EXPECT_TRUE(starts(hint(), "  enter send")) << hint();
  tui->delete_pending_at = 1000.0;
  // The deletion is pending again, but the popup outranks it, and a running generation outranks
  // the popup.
  tui->input_buffer = U"/s";
  EXPECT_TRUE(starts(hint(), "  ↑/↓ select • Tab complete")) << hint();
  tui->generating = true;
  EXPECT_TRUE(starts(hint(), "  Ctrl+C interrupt • PgUp/PgDn scroll")) << hint();
  tui->generating = false;
  tui->input_buffer.clear();
  tui->sidebar_focus = false;
  tui->delete_pending_thread_id.reset();
  // The time alone has no effect: without a chat id nothing is pending.
  tui->delete_pending_at = 1000.0;
  EXPECT_TRUE(starts(hint(), "  ? for shortcuts")) << hint();
}

TEST_F(RenderTest, SettingsSummaryNeedsRoomBesideTheHint) {
  EXPECT_EQ(tui->settings_summary(), SUMMARY);
  EXPECT_EQ(cp_length(SUMMARY), 80u);
  grid.resize(3, 300);
  // The hint takes 17 columns, the summary 80, and the last column stays free. At 101 that leaves
  // 3 blanks between them, which is enough. At 100 there would be 2, so the summary is left out.
  for (int width : {100, 101, 140}) {
    grid.erase();
    const std::vector<std::string> rows = tui->footer_lines(width);
    ASSERT_EQ(rows.size(), 1u);
    tui->render_footer(grid, 0, 0, rows);
    const std::string line = grid.text_at(0, 0, width);
    if (width == 100) {
      EXPECT_EQ(rstrip(line), "  ? for shortcuts");
    } else {
      // The line is width - 1 long: it ends one column before the area's edge.
      EXPECT_EQ(line, "  ? for shortcuts" + std::string(width - 17 - 80 - 1, ' ') + SUMMARY + " ");
    }
  }
  tui->session.update_settings([](GemmaSessionSettings& s) {
    s.enable_thinking = true;
    // A very small temperature is shown in short exponent form, not rounded to 0.
    s.temperature = 0.00001;
  });
  EXPECT_NE(tui->settings_summary().find("thinking on · temp 1e-05 ·"), std::string::npos);
}

TEST_F(RenderTest, StatusRowShowsElapsedSecondsAndOtherStatuses) {
  grid.resize(3, 200);
  tui->generating = true;
  struct Case {
    std::string status;
    std::optional<double> started;
    std::string tail;
  };
  // Seconds are cut, not rounded: 61.9 shows as 61. A missing start time gives 0s, and so does
  // 0.0, which would otherwise read as 1000s on this clock. The starting and loading statuses are
  // covered by "Working", while "Interrupting..." is added at the end.
  for (const Case& c : std::vector<Case>{
           {"Starting generation...", 1000.0 - 61.9, "61s • Ctrl+C to interrupt"},
           {"Model loaded. Generating...", std::nullopt, "0s • Ctrl+C to interrupt"},
           {"", 0.0, "0s • Ctrl+C to interrupt"},
           {"Interrupting...", 999.0, "1s • Ctrl+C to interrupt • Interrupting..."}}) {
    tui->status = c.status;
    tui->generation_started_at = c.started;
    grid.erase();
    const std::vector<std::string> rows = tui->status_lines(150);
    ASSERT_EQ(rows.size(), 1u);
    tui->render_status_row(grid, 0, 0, rows);
    const std::string row = rstrip(grid.row_text(0));
    EXPECT_EQ(row.substr(0, 2), "  ");
    // The character before " Working " is an animation frame, so the comparison starts after the
    // word, 9 characters on.
    EXPECT_EQ(row.substr(row.find(" Working ") + 9), c.tail) << row;
    EXPECT_EQ(grid.cell(0, 2).style.color_pair, 3);
  }
  // With thinking enabled the row's label changes too.
  tui->session.update_settings([](GemmaSessionSettings& s) { s.enable_thinking = true; });
  EXPECT_NE(tui->status_lines(150).front().find(" Thinking "), std::string::npos);
}

// A hint too long for one footer row goes on to the next between its parts (or words), with
// the composer right above it.
TEST_F(RenderTest, LongHintsTakeMoreFooterRows) {
  struct Case {
    const char* name;
    // Puts a new client into the state whose hint is wanted.
    std::function<void(GemmaTUI&)> set;
    int width;
    std::vector<std::string> rows;
  };
  // Rows are filled up to one column less than the width. The typing hint is 42 columns long and
  // does not fit in 39, so it breaks at a "•", which is dropped, and the next row is indented
  // again. The deletion hint has no such parts and breaks between words. At 60 columns long it
  // fits whole in 64.
  const std::vector<Case> cases = {
      {"chat list at 100 columns",
       [](GemmaTUI& t) { t.sidebar_focus = true; },
       75,
       {"  sidebar: ↑/↓ select • Enter open • n new • d delete • r rename", "  Esc composer"}},
      {"typing",
       [](GemmaTUI& t) { t.input_buffer = U"hi"; },
       40,
       {"  enter send • Ctrl+A/E move", "  ↑/↓ history"}},
      {"popup",
       [](GemmaTUI& t) { t.input_buffer = U"/"; },
       40,
       {"  ↑/↓ select • Tab complete • Enter run", "  Esc dismiss"}},
      {"delete pending, broken between words",
       [](GemmaTUI& t) {
         t.delete_pending_thread_id = 7;
         t.delete_pending_at = 1000.0;
       },
       40,
       {"  delete pending: press d again in", "  sidebar or repeat /delete"}},
      {"delete pending, one row",
       [](GemmaTUI& t) {
         t.delete_pending_thread_id = 7;
         t.delete_pending_at = 1000.0;
       },
       64,
       {"  delete pending: press d again in sidebar or repeat /delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make();
    c.set(*client);
    EXPECT_EQ(client->footer_lines(c.width), c.rows);
  }
  // In a frame: the footer's two rows at the bottom, the composer right above them.
  tui->input_buffer = U"hi";
  tui->cursor = 2;
  // Twelve rows: the footer has 10 and 11, so the composer moves up to 7 to 9 and its cursor to
  // row 8.
  GridTerminal& g = frame(12, 40);
  EXPECT_EQ(g.text_at(7, 0, 2), "╭─");
  EXPECT_EQ(g.text_at(8, 0, 6), "│ › hi");
  EXPECT_EQ(g.text_at(9, 0, 2), "╰─");
  EXPECT_EQ(rstrip(g.row_text(10)), "  enter send • Ctrl+A/E move");
  EXPECT_EQ(rstrip(g.row_text(11)), "  ↑/↓ history");
  EXPECT_EQ(g.cursor, std::pair(8, 6));
}

// A status too long for the composer's border is shown whole on rows of its own right above
// the composer, at the narrowest full layout and wider; a short one stays on the border.
TEST_F(RenderTest, LongStatusesShowWholeAboveTheComposer) {
  const std::string wide_query = "Searching web: " + repeat("漢字", 20);
  const std::vector<std::string> statuses = {
      "Terminal too narrow for the chat list: widen it to 72 columns or more",
      "Message is too long (16,009 characters). Send at most 16,000 characters at a time.",
      "Search failed: URLError: [Errno 111] Connection refused",
      "Could not save /home/someone/notes/transcripts/2026/march/chat.md: No such file or "
      "directory",
      wide_query,
      "Opened A short title"};
  // Wrapping replaces a blank by a row break or cuts inside a long word, and joining the rows adds
  // blanks. Comparing without blanks shows that no other character was lost or added.
  auto no_blanks = [](std::string text) {
    std::erase(text, ' ');
    return text;
  };
  for (const std::string& status : statuses) {
    for (int width : {40, 64, 80, 140}) {
      SCOPED_TRACE(status + " at " + std::to_string(width));
      tui->status = status;
      GridTerminal& g = frame(24, width);
      const int x = tui->sidebar_width(width);
      const int content = width - x;
      // The composer keeps its place at row 20 whatever the status needs: the extra rows come out
      // of the transcript.
      ASSERT_EQ(g.text_at(20, x, 1), "╭");
      const std::string border = g.text_at(20, x, content);
      std::string above;
      // Reads upward from the composer to the first blank row, which is the empty line that closes
      // the transcript. Each row is put in front, so the text ends up in reading order.
      for (int row = 19; row >= 0 && !blank(g.text_at(row, x, content)); --row) {
        EXPECT_EQ(g.cell(row, x + 2).style.color_pair, 3) << row;
        above = strip(g.text_at(row, x, content)) + " " + above;
      }
      // The status is shown in one place: on the border when it fits there, otherwise above it,
      // with the border drawn plain.
      if (border.find(" " + status + " ") != std::string::npos) {
        EXPECT_TRUE(blank(above)) << above;
      } else {
        // The final blank is the window's last column, where the border has no corner.
        EXPECT_EQ(border, "╭" + repeat("─", content - 2) + " ");
        EXPECT_EQ(no_blanks(above), no_blanks(status)) << above;
      }
    }
  }
  // A short one on the border, a long one above it at 64 columns: the refusal on two rows.
  tui->status = statuses[1];
  // The wrapped refusal takes rows 18 and 19, and row 17 is the transcript's empty closing line.
  GridTerminal& g = frame(24, 64);
  EXPECT_EQ(rstrip(g.row_text(18)),
            "  Message is too long (16,009 characters). Send at most 16,000");
  EXPECT_EQ(rstrip(g.row_text(19)), "  characters at a time.");
  EXPECT_TRUE(blank(g.row_text(17)));

  // While a generation runs, the status goes on after the interrupt hint, on its own row
  // when the first is full.
  tui->generating = true;
  tui->generation_started_at = 1000.0;
  tui->status = "Interrupting...";
  // The first row is already 36 columns long, and " • Interrupting..." would make it 54, too much
  // for 40. The status moves down and the separator is dropped.
  EXPECT_EQ(tui->status_lines(40), (std::vector<std::string>{"  ⠋ Working 0s • Ctrl+C to interrupt",
                                                             "  Interrupting..."}));
}

// A status longer than the screen keeps the composer, the footer and one transcript row; its
// last row ends with "…".
TEST_F(RenderTest, EndlessStatusIsCutAboveTheComposer) {
  // 32,000 characters against a screen of 24 * 40 = 960 cells.
  tui->status = "Searching web: " + repeat("kestrel ", 4000);
  for (bool popup : {false, true}) {
    SCOPED_TRACE(popup);
    tui->input_buffer = popup ? U"/" : U"";
    tui->cursor = static_cast<long long>(tui->input_buffer.size());
    GridTerminal& g = frame(24, 40);
    // At 40 columns the popup's hint needs two footer rows, which moves the composer up from row
    // 20 to row 19.
    const int footer = popup ? 2 : 1;
    const int composer = 24 - footer - 3;
    // Row 0 stays with the transcript. With the popup open, the popup shrinks to its minimum of
    // three rows, 1 to 3, and the status starts at row 4.
    const int first_status = popup ? 4 : 1;
    EXPECT_EQ(g.text_at(composer, 0, 2), "╭─");
    EXPECT_EQ(g.text_at(first_status, 0, 16), "  Searching web:");
    // The ellipsis on the last row tells the user that the status was cut.
    EXPECT_TRUE(rstrip(g.row_text(composer - 1)).ends_with("…")) << g.row_text(composer - 1);
    if (popup) {
      EXPECT_EQ(g.text_at(1, 0, 2), "╭─");
    }
  }
}

TEST(WrapLine, WordsBlanksAndIndentedText) {
  struct Case {
    std::string line;
    int width;
    std::vector<std::string> pieces;
  };
  const std::string long_word(30, 'x');
  // The blank at a break stays on the piece before it if it fits, otherwise it becomes a piece of
  // its own, as with "aaaa bbbb" at width 4. A word longer than the width fills the current row
  // and goes on in the next. Indented lines are cut at the width without regard to words, so code
  // keeps its spacing. A tab inside a line is kept if the line fits and becomes blanks up to the
  // next multiple of 8 if it has to be wrapped.
  for (const Case& c : std::vector<Case>{
           {"exactly twenty chars", 20, {"exactly twenty chars"}},
           {"exactly twenty chars!", 20, {"exactly twenty ", "chars!"}},
           {"the quick brown fox jumps over the lazy dog",
            20,
            {"the quick brown fox ", "jumps over the lazy ", "dog"}},
           {"aaaa bbbb", 4, {"aaaa", " ", "bbbb"}},
           {"aaaa bbbb", 5, {"aaaa ", "bbbb"}},
           {"word " + long_word, 20, {"word " + long_word.substr(0, 15), long_word.substr(15)}},
           {"    indented code here", 8, {"    inde", "nted cod", "e here"}},
           {"\tx = 1; y = 2", 5, {"\tx = ", "1; y ", "= 2"}},
           {"well-known hyphen-ated words here", 12, {"well-known ", "hyphen-ated ", "words here"}},
           {"a\tb", 20, {"a\tb"}},
           {"a\tbcdefghijklmnopqrstuvwxyz", 20, {"a       bcdefghijklm", "nopqrstuvwxyz"}},
           {"日本語のテキスト", 3, {"日本語", "のテキ", "スト"}}}) {
    EXPECT_EQ(GemmaTUI::wrap_line(c.line, c.width), c.pieces) << c.line;
  }
}

TEST_F(RenderTest, ChatLinesByRole) {
  auto lines = [&](std::vector<ChatMessage> messages, int width) {
    tui->messages = std::move(messages);
    return tui->build_chat_lines(width);
  };
  const TextStyle user{1, true, false, false};
  const TextStyle gemma{2, true, false, false};
  const TextStyle system{3, true, false, false};
  const TextStyle dim{0, false, true, false};
  const TextStyle normal{};

  EXPECT_TRUE(lines({}, 40).empty());
  // A user message is padded to width - 1 = 39 columns, so its style covers the whole row. An
  // unstyled empty line closes every message.
  EXPECT_EQ(lines({{"user", "hi"}}, 40),
            (std::vector<DisplayLine>{{"› hi" + std::string(35, ' '), user}, {"", normal}}));
  // An assistant message without text yet shows dots as a placeholder, while an empty system
  // message gets an empty line.
  EXPECT_EQ(lines({{"assistant", ""}}, 40),
            (std::vector<DisplayLine>{{"gemma:", gemma}, {"  ...", normal}, {"", normal}}));
  EXPECT_EQ(lines({{"system", ""}}, 40),
            (std::vector<DisplayLine>{{"system:", system}, {"", dim}, {"", normal}}));
  EXPECT_EQ(lines({{"assistant", "a\n\nb"}}, 40),
            (std::vector<DisplayLine>{
                {"gemma:", gemma}, {"  a", normal}, {"", normal}, {"  b", normal}, {"", normal}}));
  // A final line break adds no line of its own, but a text that is nothing but a break still gives
  // one empty line.
  EXPECT_EQ(lines({{"system", "a\n"}}, 40),
            (std::vector<DisplayLine>{{"system:", system}, {"  a", dim}, {"", normal}}));
  EXPECT_EQ(lines({{"system", "\n"}}, 40),
            (std::vector<DisplayLine>{{"system:", system}, {"", dim}, {"", normal}}));
  // The pair \r\n is one break and U+2028 is another, so there are three text lines between the
  // heading and the closing empty line.
  EXPECT_EQ(lines({{"system", "a\r\nb\u2028c"}}, 40).size(), 5u);

  // The body width never drops below 20, so lines can be longer than the area.
  const std::string text = "aaaa bbbb cccc dddd eeee";
  // The text wraps at 20 and the two-column prefix is added, so full lines are 22 long in an area
  // of 20. Padding still aims at width - 1, so the short second line has 19.
  const auto narrow = lines({{"user", text}, {"assistant", text}}, 20);
  EXPECT_EQ(narrow[0].text, "› aaaa bbbb cccc dddd ");
  EXPECT_EQ(narrow[1].text, "  eeee" + std::string(13, ' '));
  EXPECT_EQ(narrow[4].text, "  aaaa bbbb cccc dddd ");
}

TEST_F(RenderTest, WideAndControlCharactersStayBeforeTheLastColumn) {
  grid.resize(24, 80);
  std::string cjk;
  for (int i = 0; i < 48; ++i) cjk += "漢";
  // From column 30 there are 49 cells before the last column. Each character needs two, so 24 are
  // drawn, and the cut text must not run on into row 6.
  tui->add_line(grid, 5, 30, cjk);
  EXPECT_TRUE(grid.violations.empty()) << grid.violations.front();
  EXPECT_EQ(rstrip(grid.row_text(5)), std::string(30, ' ') + cp_prefix(cjk, 24));
  EXPECT_TRUE(blank(grid.row_text(6)));

  // Each control character is replaced by one visible mark. The escape character is among them, so
  // "[2J" shows as plain text and the terminal does not clear the screen.
  tui->add_line(grid, 7, 0, "abc\bX\x1b[2J\u0085!");
  EXPECT_EQ(rstrip(grid.row_text(7)), "abc\uFFFDX\uFFFD[2J\uFFFD!");
  // Tab stops are counted from the start of the text, not of the row: "b" is at 8 and "c" at 24
  // within the text, two further right on the screen.
  tui->add_line(grid, 8, 2, "a\tb\t\tc");
  EXPECT_EQ(rstrip(grid.row_text(8)),
            "  a" + std::string(7, ' ') + "b" + std::string(15, ' ') + "c");
  // Only columns 75 to 78 may be written. The first tab already fills them, so the "z" is cut off.
  tui->add_line(grid, 9, 75, "\t\tz");
  EXPECT_EQ(grid.row_text(9).substr(75), "     ");

  // Out of the window: nothing at all.
  const int writes = grid.writes;
  tui->add_line(grid, -1, 0, "x");
  tui->add_line(grid, 24, 0, "x");
  tui->add_line(grid, 3, 80, "x");
  // The last column counts as outside, because nothing may be drawn there.
  tui->add_line(grid, 3, 79, "x");
  // Counting writes also catches a call that draws blanks, which the grid's text would not show.
  EXPECT_EQ(grid.writes, writes);

  // Noise in every band of a frame.
  tui->messages = {{"assistant", "右" + cjk + "\x07\t漢字 " + cjk}, {"user", cjk}};
  tui->threads = chats(2);
  tui->threads[0].title = cjk;
  tui->input_buffer = to_u32(cjk);
  tui->cursor = 10;
  tui->status = cjk;
  // Sizes without a sidebar, at the smallest width with one, at an odd width and with the widest
  // sidebar. At an odd width a double-width character can end up straddling an edge.
  for (int width : {40, 72, 81, 140}) {
    // The frame helper itself checks for violations, so the drawing is tested even where the loop
    // below does not run.
    frame(24, width);
    for (int row = 0; row < 24 && width >= 72; ++row) {
      // An unbroken border shows that neither the wide title on its left nor the transcript on its
      // right has run over it.
      EXPECT_EQ(grid.text_at(row, tui->sidebar_width(width) - 1, 1), "│") << width << " " << row;
    }
  }
}

}  // namespace
}  // namespace kestrane::testing
