// Feeds arbitrary bytes to the JSON reader and checks that whatever it accepts is
// written back in a form it reads to the same value, and that nothing throws.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/common/clip.h"
#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"

namespace {

using kestrane::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads the first eight bytes as a double, so any bit pattern can occur, and requires its text to
// read back to the same bits. The JSON test uses the same bytes again.
void check_float_repr(const uint8_t* data, size_t size) {
  if (size < sizeof(double)) return;
  double x;
  std::memcpy(&x, data, sizeof x);
  std::string text = kestrane::float_repr(x);
  // NaN is settled by its text alone, since "nan" cannot carry the sign and payload bits that the
  // comparison below would demand.
  if (std::isnan(x)) {
    check(text == "nan");
    return;
  }
  if (std::isinf(x)) {
    check(text == (x > 0 ? "inf" : "-inf"));
    return;
  }
  double back = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  check(r.ec == std::errc() && r.ptr == text.data() + text.size());
  // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
  check(std::memcmp(&back, &x, sizeof x) == 0);
  // The digit count runs from -20 to 19: a first byte of 45 gives 5 - 20 = -15. Only for
  // magnitudes above 1e300 may rounding overflow to infinity.
  double rounded = kestrane::py_round(x, static_cast<int>(data[0] % 40) - 20);
  check(std::isfinite(rounded) || std::fabs(x) > 1e300);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_float_repr(data, size);
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Each option has its own bit. A flags byte of 21 (16 + 4 + 1) refuses NaN, turns strict off,
  // keeps depth 512 and selects the raw decode.
  kestrane::JsonReadOptions read;
  read.allow_nan = !(flags & 1);
  read.reject_duplicate_keys = flags & 2;
  read.strict = !(flags & 4);
  read.max_depth = (flags & 8) ? 16 : 512;

  // The empty case avoids a modulo by zero. Otherwise start lies inside the text, but only the raw
  // decode uses it.
  size_t start = text.empty() ? 0 : flags % text.size();
  kestrane::JsonParse parsed = (flags & 16) ? kestrane::json_raw_decode(text, start, read)
                                            : kestrane::json_loads(text, read);
  // The second read differs only in this option, so result, end and error position must agree.
  read.want_error_text = false;
  kestrane::JsonParse bare = (flags & 16) ? kestrane::json_raw_decode(text, start, read)
                                          : kestrane::json_loads(text, read);
  check(bare.ok == parsed.ok && bare.end == parsed.end && bare.error_pos == parsed.error_pos);
  // Without the error text only the position part is left out.
  check(parsed.error.substr(0, bare.error.size()) == bare.error);
  if (!parsed.ok) {
    check(!parsed.error.empty());
    check(parsed.error_pos <= text.size());
    return 0;
  }
  // A raw decode that succeeds must have consumed at least one byte past start.
  check(parsed.end <= text.size() && (!(flags & 16) || parsed.end > start));

  kestrane::JsonDumpOptions write;
  write.indent = (flags & 32) ? 2 : -1;
  write.sort_keys = flags & 64;
  std::string ascii = kestrane::json_dumps(parsed.value, write);
  for (unsigned char c : ascii) check(c < 0x80);

  // Written with escapes, the value reads back to exactly the same text.
  kestrane::JsonParse again = kestrane::json_loads(ascii, {.max_depth = 512});
  check(again.ok);
  // Compares texts, not values, because a NaN inside would never equal itself.
  check(kestrane::json_dumps(again.value, write) == ascii);

  write.ensure_ascii = false;
  std::string utf8 = kestrane::json_dumps(parsed.value, write);
  check(kestrane::is_valid_utf8(utf8));
  check(kestrane::json_loads(utf8, {.max_depth = 512}).ok);

  // The dynamic-value helpers accept whatever was read.
  (void)kestrane::truthy(parsed.value);
  std::string shown = kestrane::py_str(parsed.value);
  // The limit runs from 1 to 64, never 0. Clipping may give invalid UTF-8 only if the unclipped
  // text was already invalid.
  std::string clipped = kestrane::clip_trace_text(parsed.value, 1 + flags % 64);
  check(kestrane::is_valid_utf8(clipped) || !kestrane::is_valid_utf8(shown));
  return 0;
}
