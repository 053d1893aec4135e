// Drawing one frame: the layout, the sidebar, the transcript lines, the slash popup and the
// shortcut overlay, the status row, the composer and the footer.
#include <algorithm>
#include <cmath>
#include <cwchar>
#include <exception>
#include <functional>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/terminal/command_values.h"
#include "backend/terminal/gemma_tui.h"

namespace kestrane {
namespace {

constexpr int MIN_HEIGHT = 10;
constexpr int MIN_WIDTH = 40;
constexpr int COMPOSER_HEIGHT = 3;
constexpr int SIDEBAR_LIST_TOP = 6;
constexpr int TAB_STOP = 8;

constexpr int PAIR_CYAN = 1;
constexpr int PAIR_GREEN = 2;
constexpr int PAIR_YELLOW = 3;
constexpr int PAIR_MAGENTA = 5;
constexpr int PAIR_WHITE = 6;

constexpr TextStyle NORMAL{};
constexpr TextStyle DIM{0, false, true, false};
constexpr TextStyle BOLD{0, true, false, false};
constexpr TextStyle REVERSE{0, false, false, true};
constexpr TextStyle TITLE{PAIR_MAGENTA, true, false, false};

constexpr TextStyle pair(int number, bool bold = false) { return {number, bold, false, false}; }

constexpr std::u32string_view SPINNER = U"⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";

constexpr std::string_view OVERLAY_TITLE = " Shortcuts";
// The overlay's groups of shortcuts; each group starts a row and goes on to the next rows as
// the width needs.
const std::vector<std::vector<std::string>> OVERLAY_GROUPS = {
    {"Enter send", "Ctrl+C interrupt/quit", "Ctrl+B chats", "Ctrl+N new chat",
     "Ctrl+U clear input"},
    {"/new", "/chats", "/open <id|#>", "/delete [id|#]", "/rename <title>"},
    {"/search <query>", "/web <question>", "/auto-web on|off", "/save [path]"},
    {"/temp <n>", "/repeat <n>", "/max <tokens>", "/thinking on|off", "/raw on|off"},
};
constexpr std::string_view OVERLAY_INDENT = "   ";
constexpr std::string_view OVERLAY_GAP = "    ";

constexpr std::string_view HINT_DEFAULT = "? for shortcuts";
constexpr std::string_view HINT_SIDEBAR =
    "sidebar: ↑/↓ select • Enter open • n new • d delete • r rename • Esc composer";
constexpr std::string_view HINT_TYPING = "enter send • Ctrl+A/E move • ↑/↓ history";
constexpr std::string_view HINT_GENERATING = "Ctrl+C interrupt • PgUp/PgDn scroll";
constexpr std::string_view HINT_POPUP = "↑/↓ select • Tab complete • Enter run • Esc dismiss";
constexpr std::string_view HINT_DELETE =
    "delete pending: press d again in sidebar or repeat /delete";
// Hints are broken between these parts when they need more than one row.
constexpr std::string_view HINT_SEPARATOR = " • ";
// The composer's notice while a generation runs, and a shorter one for narrow windows.
constexpr std::string_view INPUT_DISABLED = "Input disabled while Gemma is working";
constexpr std::string_view INPUT_DISABLED_SHORT = "Input disabled while Gemma works";

// A text made of `count` copies of one piece (none for a count below 1).
std::string repeated(std::string_view piece, long long count) {
  return count > 0 ? repeat(piece, count) : std::string();
}

// The first `count` code points (none for a count below 1).
std::string first_chars(std::string_view text, long long count) {
  return count > 0 ? cp_prefix(text, static_cast<std::size_t>(count)) : std::string();
}

// C0 and C1 controls and DEL: drawn as U+FFFD, since the terminal would act on them.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// What add_run draws for a character other than a tab, and the cells it takes: 2 for a
// double-width character, 0 for a combining one; controls and characters the locale cannot
// show become U+FFFD in one cell.
std::pair<char32_t, int> drawn_as(char32_t cp) {
  if (is_control(cp)) return {REPLACEMENT_CHAR, 1};
  const int cells = ::wcwidth(static_cast<wchar_t>(cp));
  if (cells < 0) return {REPLACEMENT_CHAR, 1};
  return {cp, cells};
}

int cell_width(char32_t cp) { return drawn_as(cp).second; }

long long cells_of(std::u32string_view text) {
  long long cells = 0;
  for (char32_t cp : text) cells += cell_width(cp);
  return cells;
}

long long cells_of(std::string_view text) { return cells_of(to_u32(text)); }

// Rows of at most `width` cells: the words of `text` (runs of anything but blanks, line
// breaks and tabs, so a message of several lines reads as one) joined by single blanks, and
// a word wider than a row broken inside it.
std::vector<std::string> wrap_cells(std::string_view text, long long width) {
  width = std::max(1LL, width);
  std::vector<std::string> rows;
  std::u32string row;
  long long row_cells = 0;
  auto push = [&] {
    rows.push_back(to_utf8(row));
    row.clear();
    row_cells = 0;
  };
  const std::u32string all = to_u32(text);
  for (std::size_t at = 0; at < all.size();) {
    if (is_space(all[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < all.size() && !is_space(all[end])) ++end;
    const std::u32string_view word = std::u32string_view(all).substr(at, end - at);
    at = end;
    const long long word_cells = cells_of(word);
    if (!row.empty() && row_cells + 1 + word_cells <= width) {
      row.push_back(U' ');
      row += word;
      row_cells += 1 + word_cells;
      continue;
    }
    if (!row.empty()) push();
    for (char32_t cp : word) {
      if (!row.empty() && row_cells + cell_width(cp) > width) push();
      row.push_back(cp);
      row_cells += cell_width(cp);
    }
  }
  if (!row.empty() || rows.empty()) push();
  return rows;
}

// `items` in order on rows of at most `width` cells, joined by `separator` within a row; an
// item wider than a row is wrapped on rows of its own.
std::vector<std::string> flow(const std::vector<std::string>& items, std::string_view separator,
                              long long width) {
  std::vector<std::string> rows;
  std::string row;
  long long row_cells = 0;
  const long long separator_cells = cells_of(separator);
  for (const std::string& item : items) {
    const long long item_cells = cells_of(item);
    if (!row.empty() && row_cells + separator_cells + item_cells <= width) {
      row += separator;
      row += item;
      row_cells += separator_cells + item_cells;
      continue;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    std::vector<std::string> pieces = wrap_cells(item, width);
    row = std::move(pieces.back());
    row_cells = cells_of(row);
    pieces.pop_back();
    for (std::string& piece : pieces) rows.push_back(std::move(piece));
  }
  if (!row.empty() || rows.empty()) rows.push_back(std::move(row));
  return rows;
}

// `text` cut to `width` cells with "…" at the end.
std::string cut_with_ellipsis(std::string_view text, long long width) {
  std::string out;
  long long used = 0;
  for (char32_t cp : to_u32(text)) {
    if (used + cell_width(cp) > width - 1) break;
    append_utf8(out, cp);
    used += cell_width(cp);
  }
  return out + "…";
}

// At most `count` rows (at least one); a cut shows as "…" at the end of the last row kept.
void keep_rows(std::vector<std::string>& rows, long long count, long long width) {
  count = std::max(1LL, count);
  if (static_cast<long long>(rows.size()) <= count) return;
  rows.resize(static_cast<std::size_t>(count));
  rows.back() = cut_with_ellipsis(rows.back(), width);
}

// A box row: `left`, `width - 2` copies of `fill`, `right`.
std::string box_row(std::string_view left, std::string_view fill, std::string_view right,
                    int width) {
  std::string row(left);
  row += repeated(fill, width - 2);
  row += right;
  return row;
}

// A text decoded once: its code points and where each starts in the bytes (one more entry
// for the end), so pieces of it are copied as bytes instead of encoded again.
struct Decoded {
  std::vector<char32_t> cps;
  std::vector<std::size_t> starts;
};

Decoded decode(std::string_view text) {
  Decoded out;
  out.cps.reserve(text.size());
  out.starts.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    out.starts.push_back(at);
    at += decode_utf8_at(text, at, cp);
    out.cps.push_back(cp);
  }
  out.starts.push_back(text.size());
  return out;
}

// [first, last) code point ranges.
using Range = std::pair<std::size_t, std::size_t>;

// Paragraphs as str.splitlines() finds them: CR LF is one boundary, and a boundary at the
// end makes no extra paragraph.
std::vector<Range> paragraphs_of(const std::vector<char32_t>& cps) {
  std::vector<Range> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cps.size();) {
    if (!is_line_break(cps[i])) {
      ++i;
      continue;
    }
    out.emplace_back(start, i);
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    start = ++i;
  }
  if (start < cps.size()) out.emplace_back(start, cps.size());
  return out;
}

bool has_tab(const char32_t* cps, std::size_t size) {
  return std::find(cps, cps + size, U'\t') != cps + size;
}

std::u32string expand_tabs(const char32_t* cps, std::size_t size) {
  std::u32string out;
  out.reserve(size + 8);
  for (std::size_t i = 0; i < size; ++i) {
    if (cps[i] == U'\t') {
      out.append(TAB_STOP - out.size() % TAB_STOP, U' ');
    } else {
      out.push_back(cps[i]);
    }
  }
  return out;
}

// Whether the line keeps its characters as they are (tabs included) when it is wrapped.
bool wraps_unchanged(const char32_t* cps, std::size_t size, std::size_t width) {
  if (size <= width) return true;
  if (cps[0] == U'\t') return true;
  return size >= 4 && cps[0] == U' ' && cps[1] == U' ' && cps[2] == U' ' && cps[3] == U' ';
}

// The pieces of one line as ranges of `cps` (after tab expansion under the word rule: the
// caller expands first when the line has tabs and is wrapped by words).
std::vector<Range> wrap_ranges(const char32_t* cps, std::size_t size, std::size_t width) {
  std::vector<Range> pieces;
  if (size <= width) {
    pieces.emplace_back(0, size);
    return pieces;
  }
  if (wraps_unchanged(cps, size, width)) {
    // Code and indented text keep their exact characters.
    for (std::size_t at = 0; at < size; at += width) {
      pieces.emplace_back(at, std::min(size, at + width));
    }
    return pieces;
  }
  // Greedy by chunks (runs of blanks, runs of anything else); no blank is dropped, so each
  // piece is a contiguous part of the line.
  std::size_t line_start = 0;
  std::size_t at = 0;
  while (at < size) {
    const bool blanks = cps[at] == U' ';
    std::size_t end = at + 1;
    while (end < size && (cps[end] == U' ') == blanks) ++end;
    std::size_t chunk = at;
    while (chunk < end) {
      const std::size_t used = chunk - line_start;
      const std::size_t length = end - chunk;
      if (used + length <= width) {
        chunk = end;
      } else if (length > width) {
        chunk += width - used;
        pieces.emplace_back(line_start, chunk);
        line_start = chunk;
      } else {
        pieces.emplace_back(line_start, chunk);
        line_start = chunk;
      }
    }
    at = end;
  }
  if (line_start < size) pieces.emplace_back(line_start, size);
  return pieces;
}

// Calls `piece(text)` for each wrapped piece of the paragraph [first, last) of `text`.
template <class Piece>
void for_each_piece(const Decoded& text, std::string_view bytes, Range paragraph, std::size_t width,
                    Piece&& piece) {
  const char32_t* cps = text.cps.data() + paragraph.first;
  const std::size_t size = paragraph.second - paragraph.first;
  if (!wraps_unchanged(cps, size, width) && has_tab(cps, size)) {
    const std::u32string expanded = expand_tabs(cps, size);
    for (const Range& range : wrap_ranges(expanded.data(), expanded.size(), width)) {
      piece(to_utf8(std::u32string_view(expanded).substr(range.first, range.second - range.first)));
    }
    return;
  }
  for (const Range& range : wrap_ranges(cps, size, width)) {
    const std::size_t from = text.starts[paragraph.first + range.first];
    const std::size_t to = text.starts[paragraph.first + range.second];
    piece(bytes.substr(from, to - from));
  }
}

}  // namespace

void GemmaTUI::add_line(Terminal& terminal, int y, int x, std::string_view text,
                        TextStyle style) const {
  add_run(terminal, y, x, text, style, std::nullopt);
}

void GemmaTUI::add_run(Terminal& terminal, int y, int x, std::string_view text, TextStyle style,
                       std::optional<int> cell_limit) const {
  const auto [height, width] = terminal.size();
  if (y < 0 || y >= height || x < 0 || x >= width) return;
  // The cells left before the last column (or the caller's narrower limit), since a
  // double-width character takes two; without a limit of its own the run is also cut to as
  // many characters, as counted everywhere else.
  const long long room = std::max(0, width - x - 1);
  const long long cell_cap = std::min<long long>(room, cell_limit.value_or(room));
  const long long char_cap = cell_limit ? static_cast<long long>(text.size()) : room;
  std::string out;
  long long chars = 0;
  long long cells = 0;
  for (std::size_t at = 0; at < text.size() && chars < char_cap;) {
    char32_t cp = 0;
    at += decode_utf8_at(text, at, cp);
    if (cp == U'\t') {
      const long long blanks = std::min(TAB_STOP - cells % TAB_STOP, cell_cap - cells);
      if (blanks <= 0) break;
      out.append(static_cast<std::size_t>(blanks), ' ');
      cells += blanks;
      ++chars;
      continue;
    }
    const auto [shown, cell_count] = drawn_as(cp);
    if (cells + cell_count > cell_cap) break;
    append_utf8(out, shown);
    cells += cell_count;
    ++chars;
  }
  if (out.empty()) return;
  terminal.write(y, x, out, style);
}

void GemmaTUI::set_cursor(Terminal& terminal, bool visible) const {
  try {
    terminal.set_cursor_visibility(visible ? 1 : 0);
  } catch (const std::exception&) {
    // A terminal that cannot change the cursor still gets its frame.
  }
}

std::pair<std::u32string, long long> GemmaTUI::input_view(long long width) const {
  if (width <= 0) return {U"", 0};
  const std::u32string& text = input_buffer;
  const std::size_t length = text.size();
  const std::size_t at = static_cast<std::size_t>(std::clamp<long long>(cursor, 0, length));
  // The field starts as late as keeps the character under the cursor (one cell at the end)
  // inside it...
  long long used = at < length ? std::max(1, cell_width(text[at])) : 1;
  std::size_t start = at;
  while (start > 0 && used + cell_width(text[start - 1]) <= width) {
    used += cell_width(text[--start]);
  }
  // ...and is pulled back while the text after it leaves cells free, so that as much of the
  // text is in view as fits.
  long long tail = 0;
  for (std::size_t i = start; i < length; ++i) tail += cell_width(text[i]);
  while (start > 0 && tail + cell_width(text[start - 1]) <= width) {
    tail += cell_width(text[--start]);
  }
  // A combining mark whose base is out of view is left out too.
  while (start < at && cell_width(text[start]) == 0) ++start;
  std::size_t end = start;
  for (long long cells = 0; end < length && cells + cell_width(text[end]) <= width; ++end) {
    cells += cell_width(text[end]);
  }
  long long column = 0;
  for (std::size_t i = start; i < at; ++i) column += cell_width(text[i]);
  return {text.substr(start, end - start), column};
}

void GemmaTUI::render(Terminal& terminal) {
  terminal.erase();
  const auto [height, width] = terminal.size();
  if (height < MIN_HEIGHT || width < MIN_WIDTH) {
    add_line(terminal, 0, 0, "Terminal too small");
    terminal.refresh();
    return;
  }
  const int sidebar = sidebar_width(width);
  const int content_x = sidebar;
  const int content_width = std::max(20, width - sidebar);
  if (sidebar != 0) render_sidebar(terminal, height, sidebar);

  const std::vector<SlashCommand> slash_items = filtered_slash_commands();
  const std::vector<std::string> footer = footer_lines(content_width);
  const int footer_height = static_cast<int>(footer.size());
  // The status keeps room for the composer, the footer, one transcript row and the
  // smallest popup; its cut rows end with "…".
  std::vector<std::string> status_rows = status_lines(content_width);
  if (!status_rows.empty()) {
    const int popup_floor = slash_items.empty() ? 0 : slash_popup_height(1, 0);
    keep_rows(status_rows, height - COMPOSER_HEIGHT - footer_height - 1 - popup_floor,
              content_width - 1);
  }
  const int status_height = static_cast<int>(status_rows.size());
  const int available_popup_height = height - status_height - COMPOSER_HEIGHT - footer_height - 1;
  const int slash_height = slash_popup_height(slash_items.size(), available_popup_height);
  std::vector<std::string> overlay;
  if (slash_items.empty() && shortcut_overlay) {
    overlay = overlay_lines(content_width);
    overlay.resize(std::min<std::size_t>(overlay.size(), std::max(0, available_popup_height)));
  }
  const int overlay_height = !slash_items.empty() ? slash_height : static_cast<int>(overlay.size());
  const int bottom_height = overlay_height + status_height + COMPOSER_HEIGHT + footer_height;
  const int chat_top = 0;
  const int chat_height = std::max(1, height - bottom_height);

  std::size_t hash = messages.size();
  for (const ChatMessage& message : messages) {
    hash = hash * 31 + std::hash<std::string_view>{}(message.role);
    hash = hash * 31 + std::hash<std::string_view>{}(message.text);
  }
  if (hash != frame_lines_hash_ || content_width != frame_lines_width_) {
    frame_lines_ = build_chat_lines(content_width);
    frame_lines_hash_ = hash;
    frame_lines_width_ = content_width;
  }
  const std::vector<DisplayLine>& lines = frame_lines_;
  const long long line_count = static_cast<long long>(lines.size());
  const long long visible_start =
      std::max(0LL, line_count - chat_height - std::max(0LL, scroll_from_bottom));
  for (long long offset = 0; offset < chat_height && visible_start + offset < line_count;
       ++offset) {
    const DisplayLine& line = lines[static_cast<std::size_t>(visible_start + offset)];
    add_line(terminal, chat_top + static_cast<int>(offset), content_x,
             first_chars(line.text, content_width), line.style);
  }

  int y = chat_top + chat_height;
  if (!slash_items.empty()) {
    render_slash_popup(terminal, y, content_x, content_width, slash_items, slash_height);
    y += slash_height;
  } else if (!overlay.empty()) {
    render_shortcut_overlay(terminal, y, content_x, overlay);
    y += overlay_height;
  }
  render_status_row(terminal, y, content_x, status_rows);
  y += status_height;
  const std::optional<std::pair<int, int>> cursor_pos =
      render_composer(terminal, y, content_x, content_width);
  render_footer(terminal, height - footer_height, content_x, footer);
  if (generating) {
    set_cursor(terminal, false);
  } else {
    set_cursor(terminal, true);
    if (cursor_pos) terminal.move_cursor(cursor_pos->first, cursor_pos->second);
  }
  terminal.refresh();
}

// ---- sidebar ----

int GemmaTUI::sidebar_width(int width) const {
  if (!sidebar_visible || width < SIDEBAR_MIN_WINDOW_WIDTH) return 0;
  return std::min(32, std::max(24, width / 4));
}

bool GemmaTUI::window_has_room_for_chat_list() const {
  return window_rows >= MIN_HEIGHT && window_columns >= SIDEBAR_MIN_WINDOW_WIDTH;
}

std::string GemmaTUI::truncate(std::string_view text, long long width) {
  if (width <= 0) return "";
  if (static_cast<long long>(cp_length(text)) <= width) return std::string(text);
  if (width == 1) return cp_prefix(text, 1);
  return cp_prefix(text, static_cast<std::size_t>(width - 1)) + "…";
}

void GemmaTUI::render_sidebar(Terminal& terminal, int height, int width) const {
  const std::string background = repeated(" ", width - 1) + "│";
  for (int y = 0; y < height; ++y) add_line(terminal, y, 0, background, DIM);
  add_line(terminal, 0, 1, "Sorrelby", TITLE);
  add_line(terminal, 1, 1, "Gemma 4 local", DIM);
  add_line(terminal, 3, 1, "+ New chat", pair(PAIR_GREEN));
  add_line(terminal, 4, 1, "Ctrl+N", DIM);

  const int list_height = std::max(0, height - SIDEBAR_LIST_TOP - 3);
  const long long visible_count = std::max(1, list_height / 2);
  if (threads.empty()) {
    add_line(terminal, SIDEBAR_LIST_TOP, 1, "No saved chats", DIM);
  } else {
    const long long count = static_cast<long long>(threads.size());
    const long long selected = std::max(0LL, std::min(sidebar_selected, count - 1));
    const long long start = std::max(0LL, selected - visible_count + 1);
    for (long long offset = 0; offset < visible_count && start + offset < count; ++offset) {
      const long long index = start + offset;
      const ChatThread& thread = threads[static_cast<std::size_t>(index)];
      const int row = SIDEBAR_LIST_TOP + 2 * static_cast<int>(offset);
      const bool is_selected = sidebar_focus && index == selected;
      const bool active = current_thread_id && thread.thread_id == *current_thread_id;
      TextStyle style = is_selected ? REVERSE : NORMAL;
      if (active && !is_selected) style.color_pair = PAIR_GREEN;
      const std::string marker = active ? "›" : " ";
      // Titles are cut by characters; double-width ones also stop short of the divider.
      add_run(terminal, row, 1, marker + " " + truncate(thread.title, width - 5), style, width - 3);
      const std::string detail = "  #" + std::to_string(thread.thread_id) + " · " +
                                 std::to_string(thread.message_count) + " · " +
                                 time_ago(thread.last_updated);
      add_line(terminal, row + 1, 1, truncate(detail, width - 3), DIM);
    }
  }
  const std::string_view hint = sidebar_focus ? "Enter open · d delete" : "Ctrl+B chats";
  add_line(terminal, height - 2, 1, truncate(hint, width - 3), DIM);
}

// ---- slash popup and shortcut overlay ----

int GemmaTUI::slash_popup_height(std::size_t item_count, std::optional<int> max_height) {
  if (item_count == 0) return 0;
  const long long desired = static_cast<long long>(item_count) + 2;
  if (!max_height) return static_cast<int>(desired);
  return static_cast<int>(std::max(3LL, std::min<long long>(desired, *max_height)));
}

void GemmaTUI::render_slash_popup(Terminal& terminal, int y, int x, int width,
                                  const std::vector<SlashCommand>& items, int height) const {
  if (height <= 0) return;
  const long long max_items = height - 2;
  const long long count = static_cast<long long>(items.size());
  const long long selected = std::min(slash_selected, count - 1);
  const long long start = std::max(0LL, selected - max_items + 1);
  const long long visible = std::max(0LL, std::min(max_items, count - start));

  add_line(terminal, y, x, box_row("╭", "─", "╮", width), DIM);
  add_line(terminal, y, x + 2, first_chars(" commands ", width - 4), TITLE);
  const std::string side = box_row("│", " ", "│", width);
  for (long long offset = 0; offset < max_items; ++offset) {
    const int row_y = y + 1 + static_cast<int>(offset);
    add_line(terminal, row_y, x, side, DIM);
    if (offset >= visible) continue;
    const SlashCommand& command = items[static_cast<std::size_t>(start + offset)];
    const bool is_selected = start + offset == selected;
    std::string left = " ";
    left += is_selected ? "›" : " ";
    left += " ";
    left += command.name;
    if (!command.args.empty()) {
      left += " ";
      left += command.args;
    }
    const long long left_length = static_cast<long long>(cp_length(left));
    const long long description_space = std::max(0LL, width - left_length - 4);
    const std::string description = first_chars(command.description, description_space);
    const TextStyle style = is_selected ? REVERSE : NORMAL;
    add_line(terminal, row_y, x + 1, first_chars(left, width - 3), style);
    if (description_space > 0) {
      const long long description_x =
          std::max(1LL, width - static_cast<long long>(cp_length(description)) - 2);
      TextStyle dimmed = style;
      dimmed.dim = true;
      add_line(terminal, row_y, x + static_cast<int>(description_x), description, dimmed);
    }
  }
  add_line(terminal, y + height - 1, x, box_row("╰", "─", "╯", width), DIM);
}

std::vector<std::string> GemmaTUI::overlay_lines(int width) const {
  std::vector<std::string> rows = {std::string(OVERLAY_TITLE)};
  // The indent, and the window's last column that add_line never writes.
  const long long room = width - static_cast<long long>(OVERLAY_INDENT.size()) - 1;
  for (const std::vector<std::string>& group : OVERLAY_GROUPS) {
    for (const std::string& row : flow(group, OVERLAY_GAP, room)) {
      rows.push_back(std::string(OVERLAY_INDENT) + row);
    }
  }
  return rows;
}

void GemmaTUI::render_shortcut_overlay(Terminal& terminal, int y, int x,
                                       const std::vector<std::string>& rows) const {
  for (std::size_t offset = 0; offset < rows.size(); ++offset) {
    add_line(terminal, y + static_cast<int>(offset), x, rows[offset], offset == 0 ? TITLE : DIM);
  }
}

// ---- status row, composer, footer ----

bool GemmaTUI::status_fits_border(int width) const {
  // " status " from the border's third column, ending before its last "─".
  return cells_of(status) + 2 <= width - 4;
}

std::vector<std::string> GemmaTUI::status_lines(int width) const {
  std::vector<std::string> parts;
  if (generating) {
    const double now = monotonic_seconds();
    const auto frame = static_cast<std::size_t>(static_cast<long long>(std::floor(now * 8)) %
                                                static_cast<long long>(SPINNER.size()));
    const double started =
        generation_started_at && *generation_started_at != 0.0 ? *generation_started_at : now;
    const long long elapsed = static_cast<long long>(std::trunc(now - started));
    std::string spinner;
    append_utf8(spinner, SPINNER[frame]);
    parts.push_back(spinner + (session.settings().enable_thinking ? " Thinking " : " Working ") +
                    std::to_string(elapsed) + "s");
    parts.emplace_back("Ctrl+C to interrupt");
    if (!status.empty() && status != "Starting generation..." &&
        status != "Model loaded. Generating...") {
      parts.push_back(status);
    }
  } else if (!status.empty() && !status_fits_border(width)) {
    parts.push_back(status);
  }
  if (parts.empty()) return {};
  // Two blanks before, and the window's last column that add_line never writes.
  std::vector<std::string> rows = flow(parts, HINT_SEPARATOR, width - 3);
  for (std::string& row : rows) row = "  " + row;
  return rows;
}

void GemmaTUI::render_status_row(Terminal& terminal, int y, int x,
                                 const std::vector<std::string>& rows) const {
  for (std::size_t offset = 0; offset < rows.size(); ++offset) {
    add_line(terminal, y + static_cast<int>(offset), x, rows[offset], pair(PAIR_YELLOW));
  }
}

std::optional<std::pair<int, int>> GemmaTUI::render_composer(Terminal& terminal, int y, int x,
                                                             int width) const {
  add_line(terminal, y, x, box_row("╭", "─", "╮", width), DIM);
  // While idle the status line has no row of its own: it sits on the top border.
  if (!generating && !status.empty() && status_fits_border(width)) {
    add_line(terminal, y, x + 2, " " + status + " ", DIM);
  }
  add_line(terminal, y + 1, x, box_row("│", " ", "│", width), pair(PAIR_WHITE));
  add_line(terminal, y + 2, x, box_row("╰", "─", "╯", width), DIM);
  add_line(terminal, y + 1, x + 2, "› ", BOLD);
  const int available = std::max(1, width - 6);
  if (generating) {
    const std::string_view notice =
        cells_of(INPUT_DISABLED) <= available ? INPUT_DISABLED : INPUT_DISABLED_SHORT;
    add_line(terminal, y + 1, x + 4, first_chars(notice, available), DIM);
    return std::nullopt;
  }
  if (!input_buffer.empty()) {
    const auto [view, cursor_x] = input_view(available);
    // Cut by cells alone: combining marks take none.
    add_run(terminal, y + 1, x + 4, to_utf8(view), NORMAL, available);
    return std::pair<int, int>{y + 1,
                               x + static_cast<int>(std::min<long long>(width - 2, 4 + cursor_x))};
  }
  add_line(terminal, y + 1, x + 4, first_chars("Ask Gemma to do anything", available), DIM);
  return std::pair<int, int>{y + 1, x + 4};
}

std::string GemmaTUI::settings_summary() const {
  const GemmaSessionSettings settings = session.settings();
  return model_label + " · llama.cpp · " +
         (settings.enable_thinking ? "thinking on" : "thinking off") + " · temp " +
         general_number_format(settings.temperature) + " · top_p " +
         general_number_format(settings.top_p) + " · repeat " +
         general_number_format(settings.repetition_penalty);
}

std::vector<std::string> GemmaTUI::footer_lines(int width) const {
  std::string_view hint = HINT_DEFAULT;
  if (sidebar_focus) hint = HINT_SIDEBAR;
  if (!input_buffer.empty()) hint = HINT_TYPING;
  if (generating) {
    hint = HINT_GENERATING;
  } else if (slash_popup_active()) {
    hint = HINT_POPUP;
  } else if (delete_pending_thread_id &&
             monotonic_seconds() - delete_pending_at < DELETE_CONFIRM_SECONDS) {
    hint = HINT_DELETE;
  }
  // Two blanks before, and the window's last column that add_line never writes.
  std::vector<std::string> rows = flow(split(hint, HINT_SEPARATOR), HINT_SEPARATOR, width - 3);
  for (std::string& row : rows) row = "  " + row;
  std::string& line = rows.back();
  const std::string summary = settings_summary();
  const long long line_length = static_cast<long long>(cp_length(line));
  const long long summary_length = static_cast<long long>(cp_length(summary));
  if (line_length + summary_length + 3 < width) {
    line += repeated(" ", width - line_length - summary_length - 1);
    line += summary;
  }
  return rows;
}

void GemmaTUI::render_footer(Terminal& terminal, int y, int x,
                             const std::vector<std::string>& rows) const {
  for (std::size_t offset = 0; offset < rows.size(); ++offset) {
    add_line(terminal, y + static_cast<int>(offset), x, rows[offset], DIM);
  }
}

// ---- transcript lines ----

std::vector<std::string> GemmaTUI::wrap_line(std::string_view line, int width) {
  const Decoded text = decode(line);
  std::vector<std::string> pieces;
  for_each_piece(text, line, {0, text.cps.size()}, static_cast<std::size_t>(std::max(1, width)),
                 [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<DisplayLine> GemmaTUI::build_chat_lines(int width) const {
  std::vector<DisplayLine> lines;
  const std::size_t body_width = static_cast<std::size_t>(std::max(20, width - 4));
  const std::size_t padded = width - 1 > 0 ? static_cast<std::size_t>(width - 1) : 0;
  for (const ChatMessage& message : messages) {
    const bool user = message.role == "user";
    const bool assistant = message.role == "assistant";
    const std::string_view bytes =
        assistant && message.text.empty() ? std::string_view("...") : message.text;
    const Decoded text = decode(bytes);
    std::vector<Range> paragraphs = paragraphs_of(text.cps);
    if (paragraphs.empty()) paragraphs.emplace_back(0, 0);
    if (user) {
      const TextStyle style = pair(PAIR_CYAN, true);
      bool first = true;
      auto add_piece = [&](std::string_view piece) {
        std::string line = first ? "› " : "  ";
        line += piece;
        const std::size_t length = cp_length(line);
        if (length < padded) line.append(padded - length, ' ');
        lines.push_back({std::move(line), style});
        first = false;
      };
      for (const Range& paragraph : paragraphs) {
        if (paragraph.first == paragraph.second) {
          add_piece("");
          continue;
        }
        for_each_piece(text, bytes, paragraph, body_width, add_piece);
      }
    } else {
      const TextStyle body = assistant ? NORMAL : DIM;
      lines.push_back(
          {assistant ? "gemma:" : "system:", pair(assistant ? PAIR_GREEN : PAIR_YELLOW, true)});
      for (const Range& paragraph : paragraphs) {
        if (paragraph.first == paragraph.second) {
          lines.push_back({"", body});
          continue;
        }
        for_each_piece(text, bytes, paragraph, body_width, [&](std::string_view piece) {
          std::string line = "  ";
          line += piece;
          lines.push_back({std::move(line), body});
        });
      }
    }
    lines.push_back({"", NORMAL});
  }
  return lines;
}

}  // namespace kestrane
