// One key press: stop or exit, scrolling, the chat list, composer editing, input history,
// the slash popup and submitting the composer.
#include <algorithm>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/local_answers.h"
#include "backend/terminal/gemma_tui.h"

namespace kestrane {
namespace {

// Turns one key press into a change of the TUI's state; nothing is drawn here. Keys pass through
// gates in order: Ctrl+C, scrolling, a stop while a generation runs, the chat list and new chat
// keys, then the focused sidebar, and only what is left edits the composer. The composer is
// `input_buffer` in code points with `cursor` as an index into it, and the slash popup has no
// state but `slash_selected`, since its items are worked out from the buffer each time. Enter
// leads to submit_input, which completes a command, runs it, answers locally or starts a
// generation.
constexpr char32_t CTRL_A = 0x01;
constexpr char32_t CTRL_B = 0x02;
constexpr char32_t CTRL_C = 0x03;
constexpr char32_t CTRL_E = 0x05;
constexpr char32_t BACKSPACE_CHAR = 0x08;
constexpr char32_t TAB = 0x09;
constexpr char32_t LINE_FEED = 0x0A;
constexpr char32_t CTRL_L = 0x0C;
constexpr char32_t CARRIAGE_RETURN = 0x0D;
constexpr char32_t CTRL_N = 0x0E;
constexpr char32_t CTRL_U = 0x15;
constexpr char32_t ESCAPE = 0x1B;
constexpr char32_t DELETE_CHAR = 0x7F;

constexpr long long SCROLL_STEP = 8;
// Home sets a fixed distance rather than the transcript's length; render stops at the first line
// when the distance goes past it.
constexpr long long SCROLL_TOP = 10000;

// The ten commands that wait for their arguments instead of running at once.
constexpr std::string_view HOLDING_COMMANDS[] = {"/web",    "/search", "/rename", "/auto-web",
                                                 "/raw",    "/open",   "/temp",   "/repeat",
                                                 "/system", "/max"};

bool is_enter(char32_t cp) { return cp == LINE_FEED || cp == CARRIAGE_RETURN; }

// The range is checked on the signed value first, so a negative one never becomes a huge code
// point in the cast.
bool printable(int value) {
  return value >= 0 && value <= 0x10FFFF && is_printable(static_cast<char32_t>(value));
}

// The second modulo is for negative indexes, as % keeps the sign in C++: -1 of 5 gives -1 + 5 = 4,
// the last item, and 5 of 5 gives 0. `count` must not be 0.
long long wrapped(long long index, long long count) { return ((index % count) + count) % count; }

}  // namespace

std::string GemmaTUI::input_text() const { return to_utf8(input_buffer); }

void GemmaTUI::handle_key(Terminal& terminal) { handle_key(terminal.read_key()); }

// The whole response runs inside the database guard, so an exception that submit_input rethrows
// passes through here.
void GemmaTUI::handle_key(const Key& key) {
  unless_database_busy([&] { respond_to_key(key); });
}

void GemmaTUI::respond_to_key(const Key& read) {
  if (read.kind == Key::Kind::NONE) return;
  // The interrupt signal during the key wait is the Ctrl+C key.
  const Key key = read.kind == Key::Kind::INTERRUPT ? Key::character(CTRL_C) : read;
  const bool is_character = key.kind == Key::Kind::CHARACTER;
  const int value = key.value;

  if (is_character && value == static_cast<int>(CTRL_C)) {
    if (generating) {
      stop_event->set();
      status = "Interrupting...";
    } else {
      should_exit = true;
    }
    return;
  }
  // `value` is a code point or a key code depending on the kind, so the kind is tested before the
  // value is compared.
  if (!is_character) {
    switch (value) {
      case key_codes::PAGE_UP:
        scroll_from_bottom += SCROLL_STEP;
        return;
      case key_codes::PAGE_DOWN:
        scroll_from_bottom = std::max<long long>(0, scroll_from_bottom - SCROLL_STEP);
        return;
      case key_codes::HOME:
        scroll_from_bottom = SCROLL_TOP;
        return;
      case key_codes::END:
        scroll_from_bottom = 0;
        return;
      default:
        break;
    }
  }
  // From here on nothing runs during a generation; only Ctrl+C and the scrolling keys above still
  // work then.
  if (generating) return;
  if (is_character && value == static_cast<int>(CTRL_B)) {
    // Keys never go to a chat list the user cannot see.
    if (!window_has_room_for_chat_list()) {
      // Only a narrow window gets the status: one with too few rows shows just the "Terminal too
      // small" notice.
      if (window_columns < SIDEBAR_MIN_WINDOW_WIDTH) {
        status = std::string(CHAT_LIST_TOO_NARROW_STATUS);
      }
      return;
    }
    // The first press shows the list and focuses it; the next returns the keys to the composer and
    // leaves the list on screen.
    sidebar_visible = true;
    sidebar_focus = !sidebar_focus;
    return;
  }
  if (is_character && value == static_cast<int>(CTRL_N)) {
    start_new_chat();
    return;
  }
  if (sidebar_focus) {
    handle_sidebar_key(key);
    return;
  }

  // Both from the composer as it was before this key.
  const std::vector<SlashCommand> items = filtered_slash_commands();
  const bool popup = slash_popup_active();
  const long long length = static_cast<long long>(input_buffer.size());

  auto remove_before_cursor = [&] {
    if (cursor <= 0) return;
    // `cursor` stands between characters, so the one to remove is at cursor - 1. The shorter text
    // can match other commands, hence the clamp afterwards.
    input_buffer.erase(static_cast<std::size_t>(cursor - 1), 1);
    --cursor;
    clamp_slash_selection();
  };

  if (is_character) {
    const char32_t cp = static_cast<char32_t>(value);
    if (is_enter(cp)) {
      submit_input(popup);
    } else if (cp == DELETE_CHAR || cp == BACKSPACE_CHAR) {
      remove_before_cursor();
    } else if (cp == CTRL_A) {
      cursor = 0;
    } else if (cp == CTRL_E) {
      cursor = length;
    } else if (cp == CTRL_U) {
      // The whole composer, so a refused message is one key from gone; the history keeps it.
      input_buffer.clear();
      cursor = 0;
      slash_selected = 0;
    } else if (cp == CTRL_L) {
      handle_command("/clear");
    } else if (cp == ESCAPE) {
      if (popup) {
        input_buffer.clear();
        cursor = 0;
        slash_selected = 0;
      } else {
        shortcut_overlay = false;
      }
    } else if (cp == U'?' && input_buffer.empty()) {
      // Only an empty composer makes "?" a shortcut; after any text it is typed like other
      // characters.
      shortcut_overlay = !shortcut_overlay;
    } else if (cp == TAB && popup && !items.empty()) {
      complete_selected_slash_command(items);
    } else if (printable(value)) {
      input_buffer.insert(static_cast<std::size_t>(cursor), 1, cp);
      ++cursor;
      clamp_slash_selection();
    }
    return;
  }

  switch (value) {
    case key_codes::BACKSPACE:
      remove_before_cursor();
      break;
    case key_codes::LEFT:
      cursor = std::max<long long>(0, cursor - 1);
      break;
    case key_codes::RIGHT:
      cursor = std::min(length, cursor + 1);
      break;
    case key_codes::DELETE_CHAR:
      if (cursor < length) input_buffer.erase(static_cast<std::size_t>(cursor), 1);
      break;
    case key_codes::UP:
      if (popup && !items.empty()) {
        slash_selected = wrapped(slash_selected - 1, static_cast<long long>(items.size()));
      } else {
        recall_history(-1);
      }
      break;
    case key_codes::DOWN:
      if (popup && !items.empty()) {
        slash_selected = wrapped(slash_selected + 1, static_cast<long long>(items.size()));
      } else {
        recall_history(1);
      }
      break;
    default:
      break;
  }
}

void GemmaTUI::handle_sidebar_key(const Key& key) {
  if (key.kind != Key::Kind::CHARACTER) {
    const long long count = static_cast<long long>(threads.size());
    if (key.value == key_codes::UP && count > 0) {
      sidebar_selected = wrapped(sidebar_selected - 1, count);
    } else if (key.value == key_codes::DOWN && count > 0) {
      sidebar_selected = wrapped(sidebar_selected + 1, count);
    }
    return;
  }
  const char32_t cp = static_cast<char32_t>(key.value);
  if (is_enter(cp)) {
    // Loading leaves the focus in the sidebar.
    if (auto id = selected_thread_id()) load_thread(*id);
    return;
  }
  if (cp == ESCAPE) {
    sidebar_focus = false;
    return;
  }
  if (key.value < 0 || key.value > 0x10FFFF) return;
  const std::string lowered = to_lower(to_utf8(cp));
  if (lowered == "n") {
    start_new_chat();
  } else if (lowered == "d") {
    request_delete_thread(selected_thread_id());
  } else if (lowered == "r") {
    if (auto id = selected_thread_id()) {
      // Prefills, for example, "/rename 12 " and moves the focus, so the user types just the
      // title. The final blank also keeps the slash popup closed.
      input_buffer = to_u32("/rename " + std::to_string(*id) + " ");
      cursor = static_cast<long long>(input_buffer.size());
      sidebar_focus = false;
    }
  }
}

// With the popup open, Enter acts on the selected command. If "/re" is typed and the selection
// takes arguments, its name is filled in and nothing runs; a selection without arguments replaces
// the text and runs. A name typed in full runs at once unless it is one of HOLDING_COMMANDS.
void GemmaTUI::submit_input(bool use_selected_command) {
  std::string text = strip(input_text());
  if (use_selected_command) {
    if (std::optional<SlashCommand> command = selected_slash_command()) {
      if (text != command->name) {
        if (!command->args.empty()) {
          complete_selected_slash_command({*command});
          return;
        }
        text = std::string(command->name);
      } else if (should_hold_for_command_args(*command)) {
        complete_selected_slash_command({*command});
        return;
      }
    }
  }
  // The next Up starts again from the newest history entry.
  history_index.reset();
  slash_selected = 0;
  if (!text.empty() && text.front() != '/') {
    try {
      text = validate_user_message(text);
    } catch (const UserMessageTooLongError& error) {
      // The text stays where the user can shorten it.
      status = error.what();
      remember_input(text);
      return;
    }
  }
  // The composer is empty while the submission runs; one that fails (the chat database held by
  // another program, say) gives the text back as it was typed.
  std::u32string typed = std::move(input_buffer);
  // A moved-from string has no specified content, so it is cleared explicitly.
  input_buffer.clear();
  cursor = 0;
  // A composer of blanks alone is emptied and nothing is sent.
  if (text.empty()) return;
  try {
    if (text.front() == '/') {
      handle_command(text);
    } else if (std::optional<std::string> answer = local_fact_answer(text);
               answer && !answer->empty()) {
      append_local_answer(text, *answer);
    } else if (auto_web) {
      start_generation(text, build_agentic_tool_prompt(text));
    } else {
      start_generation(text);
    }
  } catch (...) {
    input_buffer = std::move(typed);
    cursor = static_cast<long long>(input_buffer.size());
    throw;
  }
}

// With three entries, the first Up picks index 2, further ones 1 and 0, and then it stays at 0.
// Down stays at 2 and does nothing before the first Up. The recalled entry replaces whatever was
// in the composer.
void GemmaTUI::recall_history(int direction) {
  if (input_history.empty()) return;
  const long long last = static_cast<long long>(input_history.size()) - 1;
  if (!history_index) {
    if (direction >= 0) return;
    history_index = last;
  } else {
    history_index = std::max<long long>(0, std::min(last, *history_index + direction));
  }
  input_buffer = to_u32(input_history[static_cast<std::size_t>(*history_index)]);
  cursor = static_cast<long long>(input_buffer.size());
}

// True for a single word starting with "/", blanks before it allowed: "  /we" counts, but "/web "
// and "/web cats" do not, because arguments have begun.
bool GemmaTUI::slash_popup_active() const {
  const std::u32string& text = input_buffer;
  auto first = std::find_if(text.begin(), text.end(), [](char32_t cp) { return !is_space(cp); });
  if (first == text.end() || *first != U'/') return false;
  return std::none_of(first, text.end(), [](char32_t cp) { return is_space(cp); });
}

std::vector<SlashCommand> GemmaTUI::filtered_slash_commands() const {
  if (!slash_popup_active()) return {};
  const std::string query = to_lower(strip(input_text()));
  if (query == "/") return {SLASH_COMMANDS.begin(), SLASH_COMMANDS.end()};
  std::vector<SlashCommand> found;
  for (const SlashCommand& command : SLASH_COMMANDS) {
    // The query is lowered but the names are not, so this relies on lower-case names in
    // SLASH_COMMANDS.
    if (command.name.substr(0, query.size()) == query) found.push_back(command);
  }
  if (!found.empty()) return found;
  const std::string term = query.substr(1);
  // Descriptions are searched only when no name matches, and from two characters on, as a single
  // letter would match nearly everything.
  if (cp_length(term) < 2) return {};
  for (const SlashCommand& command : SLASH_COMMANDS) {
    if (contains(to_lower(command.description), term)) found.push_back(command);
  }
  return found;
}

// Keeps the selection inside a list that shrinks as the text changes: at index 4 with 2 items left
// it becomes 1, and with none it becomes 0.
void GemmaTUI::clamp_slash_selection() {
  const long long count = static_cast<long long>(filtered_slash_commands().size());
  slash_selected = count == 0 ? 0 : std::min(slash_selected, count - 1);
}

std::optional<SlashCommand> GemmaTUI::selected_slash_command() {
  const std::vector<SlashCommand> items = filtered_slash_commands();
  if (items.empty()) return std::nullopt;
  slash_selected = std::min(slash_selected, static_cast<long long>(items.size()) - 1);
  return items[static_cast<std::size_t>(slash_selected)];
}

bool GemmaTUI::should_hold_for_command_args(const SlashCommand& selected) {
  return std::find(std::begin(HOLDING_COMMANDS), std::end(HOLDING_COMMANDS), selected.name) !=
         std::end(HOLDING_COMMANDS);
}

void GemmaTUI::complete_selected_slash_command(const std::vector<SlashCommand>& items) {
  if (items.empty()) return;
  // submit_input passes a one-item list while `slash_selected` still indexes the full one, so the
  // index is cut here: 3 becomes 0.
  const SlashCommand& selected = items[static_cast<std::size_t>(
      std::min(slash_selected, static_cast<long long>(items.size()) - 1))];
  std::string text(selected.name);
  // The blank closes the popup, so the next Enter submits the text as typed instead of completing
  // it again.
  if (!selected.args.empty()) text += " ";
  input_buffer = to_u32(text);
  cursor = static_cast<long long>(input_buffer.size());
}

}  // namespace kestrane
