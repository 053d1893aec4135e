/*
 * Keeps what drawing code writes as a grid of cells that a test can read back. write splits the
 * text into characters, measures each with wcwidth and stores it, noting breaches in violations
 * instead of throwing; text_at, row_text and find read the same cells and skip continuation cells.
 */
#include "tests/support/grid_terminal.h"

#include <clocale>
#include <cwchar>

#include "backend/common/utf8.h"

namespace kestrane::testing {

GridTerminal::GridTerminal(int rows, int columns) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  resize(rows, columns);
}

void GridTerminal::resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  cells_.assign(static_cast<std::size_t>(rows),
                std::vector<Cell>(static_cast<std::size_t>(columns)));
}

void GridTerminal::erase() {
  for (auto& row : cells_) row.assign(row.size(), Cell{});
}

void GridTerminal::write(int row, int column, std::string_view text, TextStyle style) {
  ++writes;
  const std::string where = std::to_string(row) + "," + std::to_string(column);
  if (row < 0 || row >= rows_ || column < 0) {
    violations.push_back("write off the grid at " + where);
    return;
  }
  int at = column;
  for (char32_t cp : to_u32(text)) {
    const int width = ::wcwidth(static_cast<wchar_t>(cp));
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || width < 0) {
      violations.push_back("unprintable character written at " + where);
      continue;
    }
    if (width == 0) {
      // A combining mark takes no cell of its own and joins the one to its left; at column 0 there
      // is none, so it is dropped.
      if (at > 0) cells_[row][at - 1].text += to_utf8(cp);
      continue;
    }
    // The last column must stay free: on 80 columns a single-width character fits up to column 78,
    // a double-width one up to 77. Characters stored before the stop remain.
    if (at + width > columns_ - 1) {
      violations.push_back("write reaches the last column at " + where + ": " + std::string(text));
      return;
    }
    cells_[row][at] = Cell{to_utf8(cp), style, false};
    if (width == 2) cells_[row][at + 1] = Cell{"", style, true};
    at += width;
  }
}

std::string GridTerminal::text_at(int row, int column, int count) const {
  std::string out;
  for (int c = column; c < column + count && c < columns_; ++c) {
    const Cell& cell = cells_[row][c];
    if (cell.continuation) continue;
    out += cell.text.empty() ? " " : cell.text;
  }
  return out;
}

std::string GridTerminal::row_text(int row) const { return text_at(row, 0, columns_); }

int GridTerminal::find(int row, const std::string& text) const {
  // Tries each cell, so the result is a column and not a byte offset: after one double-width
  // character, the next is found at 2.
  for (int c = 0; c < columns_; ++c) {
    if (cells_[row][c].continuation) continue;
    if (text_at(row, c, columns_ - c).rfind(text, 0) == 0) return c;
  }
  return -1;
}

}  // namespace kestrane::testing
