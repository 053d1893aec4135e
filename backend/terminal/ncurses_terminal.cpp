#include "backend/terminal/ncurses_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "backend/common/character_locale.h"
#include "backend/common/utf8.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

namespace kestrane {
namespace {

static_assert(key_codes::DOWN == KEY_DOWN && key_codes::UP == KEY_UP &&
              key_codes::LEFT == KEY_LEFT && key_codes::RIGHT == KEY_RIGHT &&
              key_codes::HOME == KEY_HOME && key_codes::BACKSPACE == KEY_BACKSPACE &&
              key_codes::DELETE_CHAR == KEY_DC && key_codes::PAGE_DOWN == KEY_NPAGE &&
              key_codes::PAGE_UP == KEY_PPAGE && key_codes::END == KEY_END);

// Set by the handler, read by the key read and by watchers on other threads.
std::atomic<std::sig_atomic_t> interrupt_requested{0};
static_assert(std::atomic<std::sig_atomic_t>::is_always_lock_free);

extern "C" void on_interrupt(int) { interrupt_requested.store(1); }

// The user's character locale; the C or POSIX locale (no LANG, LC_ALL=C) is swapped for
// C.UTF-8, since every frame holds box-drawing characters and symbols.
void choose_locale() {
  const char* chosen = std::setlocale(LC_CTYPE, "");
  if (character_locale_is_utf8()) return;
  const std::string name = chosen != nullptr ? chosen : "C";
  if (chosen == nullptr || name == "C" || name == "POSIX") {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

// Esc alone is a key of its own here; ncurses would wait a second for a longer sequence.
// Full-screen programs commonly wait 25 ms, long enough for a sequence sent at once.
constexpr int SHORT_ESCAPE_DELAY_MS = 25;

// What to use instead of a terminal type that cannot drive the screen.
constexpr const char* TERMINAL_TYPE_ADVICE =
    "use a colour terminal type such as xterm-256color (TERM=xterm-256color)";

std::string terminal_type_named() {
  const char* term = std::getenv("TERM");
  return term != nullptr ? "terminal type '" + std::string(term) + "'" : "no terminal type (TERM)";
}

void check(int result, const char* what) {
  if (result == ERR) throw std::runtime_error(std::string("the terminal refused ") + what);
}

// A refusal that comes from what the terminal type can do.
void require(int result, const char* what) {
  if (result == ERR) {
    throw std::runtime_error(std::string("the terminal refused ") + what + " on " +
                             terminal_type_named() + "; " + TERMINAL_TYPE_ADVICE);
  }
}

}  // namespace

NcursesTerminal::NcursesTerminal() {
  // Without a terminal on standard input no terminal type helps: the keys cannot be read one
  // at a time, and the screen would be drawn for nobody.
  if (::isatty(STDIN_FILENO) != 1) {
    throw std::runtime_error(
        "standard input is not a terminal; run it in a terminal (not with its input from a "
        "pipe or a file)");
  }
  // The screen is drawn on standard output, and the key mode is set on it too.
  if (::isatty(STDOUT_FILENO) != 1) {
    throw std::runtime_error(
        "standard output is not a terminal; run it in a terminal (not with its output to a "
        "pipe or a file)");
  }
}

NcursesTerminal::~NcursesTerminal() {
  stop();
  if (handler_installed_) sigaction(SIGINT, &previous_interrupt_, nullptr);
}

void NcursesTerminal::start() {
  choose_locale();
  // In place before the screen starts, so ncurses keeps it rather than its own; no
  // SA_RESTART, so the key wait ends at once.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (!handler_installed_) {
    if (sigaction(SIGINT, &action, &previous_interrupt_) != 0) {
      throw std::runtime_error("could not install the Ctrl+C handler");
    }
    handler_installed_ = true;
  }
  // newterm, not initscr: an unusable TERM is reported instead of ending the process.
  screen_ = newterm(nullptr, stdout, stdin);
  if (screen_ == nullptr) {
    throw std::runtime_error("cannot start the screen on " + terminal_type_named() + "; " +
                             TERMINAL_TYPE_ADVICE);
  }
  set_term(screen_);
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(SHORT_ESCAPE_DELAY_MS);
  // The model library logs to standard error, which would draw over the screen; its lines
  // go nowhere until the screen ends, and errors are reported after that.
  std::fflush(stderr);
  saved_stderr_ = ::dup(STDERR_FILENO);
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_stderr_ >= 0 && quiet >= 0) ::dup2(quiet, STDERR_FILENO);
  if (quiet >= 0) ::close(quiet);
  require(noecho(), "to stop echoing keys");
  require(cbreak(), "to pass keys one at a time");
  require(keypad(stdscr, TRUE), "function keys");
  if (has_colors()) require(start_color(), "colour");
}

void NcursesTerminal::stop() noexcept {
  if (screen_ == nullptr) return;
  keypad(stdscr, FALSE);
  echo();
  nocbreak();
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
  std::fflush(stdout);
  if (saved_stderr_ >= 0) {
    std::fflush(stderr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
  }
}

void NcursesTerminal::init_colors() {
  require(use_default_colors(), "its default colours");
  const short colours[] = {COLOR_CYAN, COLOR_GREEN,   COLOR_YELLOW,
                           COLOR_RED,  COLOR_MAGENTA, COLOR_WHITE};
  for (short pair = 1; pair <= 6; ++pair) {
    require(init_pair(pair, colours[pair - 1], -1), "a colour pair");
  }
}

void NcursesTerminal::set_cursor_visibility(int level) {
  require(curs_set(level), "to change the cursor");
}

void NcursesTerminal::set_key_wait_ms(int ms) { timeout(ms); }

std::pair<int, int> NcursesTerminal::size() const {
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  return {rows, columns};
}

void NcursesTerminal::erase() { check(::erase(), "to erase the screen"); }

void NcursesTerminal::write(int row, int column, std::string_view text, TextStyle style) {
  std::wstring wide;
  for (char32_t cp : to_u32(text)) wide.push_back(static_cast<wchar_t>(cp));
  attr_t attributes = A_NORMAL;
  if (style.bold) attributes |= A_BOLD;
  if (style.dim) attributes |= A_DIM;
  if (style.reverse) attributes |= A_REVERSE;
  attr_set(attributes, static_cast<short>(style.color_pair), nullptr);
  // A refused write (a cell off the screen after a resize) leaves the frame going.
  mvaddnwstr(row, column, wide.c_str(), static_cast<int>(wide.size()));
  attr_set(A_NORMAL, 0, nullptr);
}

void NcursesTerminal::move_cursor(int row, int column) {
  check(move(row, column), "to move the cursor");
}

void NcursesTerminal::refresh() { check(::refresh(), "to refresh the screen"); }

bool NcursesTerminal::interrupt_pending() const { return interrupt_requested.load() != 0; }

Key NcursesTerminal::read_key() {
  auto take_interrupt = [] { return interrupt_requested.exchange(0) != 0; };
  if (take_interrupt()) return Key::interrupt();
  // Bytes, not get_wch: on an invalid byte get_wch swallows the bytes typed after it. Here
  // a byte that does not start or continue a valid UTF-8 sequence is dropped alone.
  const int first = getch();
  if (take_interrupt()) {
    if (first != ERR) ungetch(first);
    return Key::interrupt();
  }
  if (first == ERR || first == KEY_RESIZE) return Key::none();
  if (first >= KEY_MIN) return Key::code(first);
  if (first < 0x80) return Key::character(static_cast<char32_t>(first));
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
  if (length == 0 || first > 0xF4) return Key::none();
  std::string bytes(1, static_cast<char>(first));
  while (bytes.size() < length) {
    // The rest of a sequence comes at once; a pause or another key cuts it short.
    const int next = getch();
    if (next == ERR) return Key::none();
    if (next < 0x80 || next > 0xBF) {
      ungetch(next);
      return Key::none();
    }
    bytes.push_back(static_cast<char>(next));
  }
  char32_t cp = 0;
  bool valid = true;
  decode_utf8_at(bytes, 0, cp, &valid);
  return valid ? Key::character(cp) : Key::none();
}

}  // namespace kestrane
