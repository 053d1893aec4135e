// Random lines and widths into the transcript's wrapping: no piece is longer than the width
// and the pieces join back to the line (tabs expanded when words are wrapped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/common/utf8.h"
#include "backend/terminal/gemma_tui.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::u32string expand_tabs(const std::u32string& line) {
  std::u32string out;
  for (char32_t cp : line) {
    if (cp == U'\t') {
      out.append(8 - out.size() % 8, U' ');
    } else {
      out.push_back(cp);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = 1 + data[0] % 64;
  const std::string line =
      kestrane::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::vector<std::string> pieces = kestrane::GemmaTUI::wrap_line(line, width);
  check(!pieces.empty());
  std::u32string joined;
  for (const std::string& piece : pieces) {
    const std::u32string cps = kestrane::to_u32(piece);
    check(cps.size() <= static_cast<std::size_t>(width));
    joined += cps;
  }
  const std::u32string original = kestrane::to_u32(line);
  const bool kept = original.size() <= static_cast<std::size_t>(width) ||
                    original.rfind(U"    ", 0) == 0 || original.rfind(U"\t", 0) == 0;
  check(joined == (kept ? original : expand_tabs(original)));
  return 0;
}
