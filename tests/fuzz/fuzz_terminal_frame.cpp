// Random UTF-8 in every text a frame shows (messages, chat titles, the composer, the
// status) at random window sizes: no run reaches the window's last column or leaves it, and
// no control character reaches the terminal.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "backend/common/utf8.h"
#include "tests/fuzz/terminal_fuzz_client.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A terminal that draws nothing: write and move_cursor only test what the client asks for, and the
// rest does nothing or returns fixed values. A failed check aborts at the drawing call at fault,
// so the stack shows which part of the frame caused it.
class CheckingTerminal : public kestrane::Terminal {
 public:
  CheckingTerminal(int rows, int columns) : rows_(rows), columns_(columns) {}
  void start() override {}
  void stop() noexcept override {}
  void init_colors() override {}
  void set_cursor_visibility(int) override {}
  void set_key_wait_ms(int) override {}
  std::pair<int, int> size() const override { return {rows_, columns_}; }
  void erase() override {}
  void write(int row, int column, std::string_view text, kestrane::TextStyle) override {
    check(row >= 0 && row < rows_ && column >= 0);
    int cells = 0;
    for (char32_t cp : kestrane::to_u32(text)) {
      // Refuses the control ranges below 0x20 and from 0x7F to 0x9F, such as escape, which could
      // otherwise steer a real terminal.
      check(cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
      const int width = ::wcwidth(static_cast<wchar_t>(cp));
      // wcwidth gives -1 for what it cannot print, which would quietly lower the sum. Wide
      // characters count 2 cells and combining marks 0, so cells can differ from the number of
      // code points.
      check(width >= 0);
      cells += width;
    }
    // Keeps the last column free. In a window of 40 columns, a run starting at 35 may take 4 cells
    // (39) but not 5.
    check(column + cells <= columns_ - 1);
  }
  void move_cursor(int row, int column) override {
    // Unlike text, the cursor may stand in the last column.
    check(row >= 0 && row < rows_ && column >= 0 && column < columns_);
  }
  void refresh() override {}
  kestrane::Key read_key() override { return kestrane::Key::none(); }

 private:
  int rows_;
  int columns_;
};

// The input in pieces separated by 0xFF bytes (never part of valid UTF-8).
std::vector<std::string> pieces_of(std::string_view bytes) {
  // Starts with one empty piece, so back() is valid at once, and two separators in a row give an
  // empty piece.
  std::vector<std::string> pieces(1);
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) == 0xFF) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  // Sanitising has to follow the split: done earlier, it would treat the 0xFF separators as
  // invalid bytes.
  for (std::string& piece : pieces) piece = kestrane::sanitize_utf8(piece);
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set once per process. wcwidth depends on this locale, and without a UTF-8 one it could reject
  // ordinary non-ASCII text.
  static const bool locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  check(locale);
  if (size < 3) return 0;
  // Rows run from 10 to 59 and columns from 40 to 219.
  const int rows = 10 + data[0] % 50;
  const int columns = 40 + data[1] % 180;
  const uint8_t flags = data[2];
  std::vector<std::string> pieces =
      pieces_of(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  while (pieces.size() < 4) pieces.emplace_back();

  // The client is shared between inputs, so the fields set below are assigned afresh instead of
  // relying on what the last input left.
  kestrane::GemmaTUI& client = kestrane::fuzzing::fuzz_client();
  static const char* roles[] = {"user", "assistant", "system"};
  client.messages.clear();
  // Pieces 0 to 2 go to the titles, status and composer, and the rest become messages. Roles
  // rotate from user, as 3 % 3 is 0.
  for (std::size_t i = 3; i < pieces.size(); ++i) {
    client.messages.push_back({roles[i % 3], pieces[i]});
  }
  client.threads = {{1, pieces[0], "", "", 1}, {2, pieces[1], "", "", 2}};
  client.current_thread_id = 1;
  client.input_buffer = kestrane::to_u32(pieces[2]);
  // Bit 0 puts the cursor at the start or just past the last character, counted in code points.
  client.cursor = static_cast<long long>(client.input_buffer.size()) * (flags & 1);
  client.status = pieces[1];
  client.generating = (flags & 2) != 0;
  client.shortcut_overlay = (flags & 4) != 0;
  client.sidebar_focus = (flags & 8) != 0;
  // The upper four bits give a scroll of 0 to 15, possibly more than the transcript holds.
  client.scroll_from_bottom = flags >> 4;

  CheckingTerminal terminal(rows, columns);
  client.render(terminal);
  // Cleared so that the shared client does not enter the next input as if a reply were still
  // running.
  client.generating = false;
  return 0;
}
