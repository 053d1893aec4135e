#pragma once
// A Terminal for drawing tests: an in-memory grid of cells (double-width characters take
// two, as a real terminal lays them out), their styles, the cursor, and every write that
// reached the window's last column or left the grid.
#include <string>
#include <utility>
#include <vector>

#include "backend/terminal/terminal.h"

namespace kestrane::testing {

class GridTerminal : public Terminal {
 public:
  // Sets a UTF-8 character locale (cell widths come from wcwidth, as in ncurses).
  GridTerminal(int rows, int columns);
  void resize(int rows, int columns);

  struct Cell {
    std::string text;  // one character and any zero-width ones after it; "" for a blank
    TextStyle style;
    bool continuation = false;  // the right half of a double-width character
  };

  // The row as shown: blanks for empty cells, the right halves of wide characters skipped.
  std::string row_text(int row) const;
  // `count` cells from `column` (a wide character counts two cells).
  std::string text_at(int row, int column, int count) const;
  const Cell& cell(int row, int column) const { return cells_[row][column]; }
  // Column of the first cell where `text` starts on `row`, or -1.
  int find(int row, const std::string& text) const;

  std::vector<std::string> violations;  // writes in the last column, off the grid, controls
  int cursor_visibility = 1;
  std::pair<int, int> cursor{0, 0};
  int refreshes = 0;
  int writes = 0;

  void start() override {}
  void stop() noexcept override {}
  void init_colors() override {}
  void set_cursor_visibility(int level) override { cursor_visibility = level; }
  void set_key_wait_ms(int) override {}
  std::pair<int, int> size() const override { return {rows_, columns_}; }
  void erase() override;
  void write(int row, int column, std::string_view text, TextStyle style) override;
  void move_cursor(int row, int column) override { cursor = {row, column}; }
  void refresh() override { ++refreshes; }
  Key read_key() override { return Key::none(); }

 private:
  int rows_;
  int columns_;
  std::vector<std::vector<Cell>> cells_;
};

}  // namespace kestrane::testing
