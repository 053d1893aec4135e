#pragma once
// The production screen: ncurses (wide-character build) on the process's own terminal.
// Only the kestrane-terminal executable links it.
#include <csignal>

#include "backend/terminal/terminal.h"

struct screen;

namespace kestrane {

class NcursesTerminal final : public Terminal {
 public:
  // Refuses a standard input or output that is not a terminal.
  NcursesTerminal();
  ~NcursesTerminal() override;
  NcursesTerminal(const NcursesTerminal&) = delete;
  NcursesTerminal& operator=(const NcursesTerminal&) = delete;

  // A UTF-8 character locale, the Ctrl+C handler and the screen on stdin/stdout. A terminal
  // type ncurses cannot drive is an error, not an exit.
  void start() override;
  void stop() noexcept override;
  // Refuses a terminal that cannot show the default colours.
  void init_colors() override;
  // Refuses a terminal that cannot change the cursor.
  void set_cursor_visibility(int level) override;
  void set_key_wait_ms(int ms) override;
  std::pair<int, int> size() const override;
  void erase() override;
  void write(int row, int column, std::string_view text, TextStyle style) override;
  void move_cursor(int row, int column) override;
  void refresh() override;
  // Ctrl+C, during the wait or at any moment since the last read, is reported as the
  // interrupt; a window size change is no key (the next frame lays out again); bytes that
  // are not valid UTF-8 are dropped.
  Key read_key() override;
  bool interrupt_pending() const override;

 private:
  screen* screen_ = nullptr;
  bool handler_installed_ = false;
  int saved_stderr_ = -1;  // standard error while the screen runs elsewhere
  struct sigaction previous_interrupt_ {};
};

}  // namespace kestrane
