#pragma once
// The screen the terminal client draws on and reads keys from. The production screen
// (ncurses, wide-character build) lives with the executable; tests use a scripted one.
#include <string_view>
#include <utility>

namespace kestrane {

// How long one key read waits before it reports no key.
inline constexpr int KEY_WAIT_MS = 50;

// The function-key numbers a key read reports (ncurses' numbering).
namespace key_codes {
inline constexpr int DOWN = 258;
inline constexpr int UP = 259;
inline constexpr int LEFT = 260;
inline constexpr int RIGHT = 261;
inline constexpr int HOME = 262;
inline constexpr int BACKSPACE = 263;
inline constexpr int DELETE_CHAR = 330;
inline constexpr int PAGE_DOWN = 338;
inline constexpr int PAGE_UP = 339;
inline constexpr int END = 360;
}  // namespace key_codes

// One key read: a character (one code point, control characters included), a key code,
// nothing within the wait, or the interrupt signal (Ctrl+C while the terminal makes signals).
struct Key {
  enum class Kind { NONE, CHARACTER, CODE, INTERRUPT };
  Kind kind = Kind::NONE;
  int value = 0;  // the code point or the key code

  static Key none() { return {}; }
  static Key character(char32_t cp) { return {Kind::CHARACTER, static_cast<int>(cp)}; }
  static Key code(int key_code) { return {Kind::CODE, key_code}; }
  static Key interrupt() { return {Kind::INTERRUPT, 0}; }
  bool operator==(const Key&) const = default;
};

// Colour pairs 1..6 (cyan, green, yellow, red, magenta, white on the default background);
// 0 is the terminal's own colours.
struct TextStyle {
  int color_pair = 0;
  bool bold = false;
  bool dim = false;
  bool reverse = false;
  bool operator==(const TextStyle&) const = default;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Full-screen mode: no echo, keys one at a time (interrupt and suspend still signal),
  // function keys as key codes, colour when the terminal has it.
  virtual void start() = 0;
  // Back to the terminal as it was; safe after a failed or partial start.
  virtual void stop() noexcept = 0;
  // The terminal's default colours as colour -1 and the six colour pairs.
  virtual void init_colors() = 0;
  // 0 hidden, 1 normal, 2 very visible.
  virtual void set_cursor_visibility(int level) = 0;
  virtual void set_key_wait_ms(int ms) = 0;
  // {rows, columns}.
  virtual std::pair<int, int> size() const = 0;
  virtual void erase() = 0;
  // `text` is UTF-8; the caller keeps it inside the screen.
  virtual void write(int row, int column, std::string_view text, TextStyle style) = 0;
  virtual void move_cursor(int row, int column) = 0;
  virtual void refresh() = 0;
  // One key within the key wait.
  virtual Key read_key() = 0;
  // Whether Ctrl+C came since the last key read, without taking it; safe from any thread,
  // so work that blocks the interface thread can stop for it.
  virtual bool interrupt_pending() const { return false; }
};

}  // namespace kestrane
