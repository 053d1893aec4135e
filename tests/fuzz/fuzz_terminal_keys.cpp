// Random keys into the terminal client's key handling: the cursor stays within the
// composer and the composer stays valid UTF-8, whatever the keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backend/common/utf8.h"
#include "tests/fuzz/terminal_fuzz_client.h"

namespace {

using kestrane::Key;

void check(bool ok) {
  if (!ok) std::abort();
}

// Three bytes a key: a kind and two bytes of value; characters are drawn mostly from the
// keys that matter (controls, "/", "?", letters), sometimes from the whole code space.
Key key_from(const uint8_t* p) {
  const int value = p[1] | (p[2] << 8);
  switch (p[0] % 8) {
    case 0:
      return Key::code(256 + value % 160);
    case 1:
      return Key::none();
    case 2:
      return Key::character(static_cast<char32_t>(value % 0x20));
    case 3:
      return Key::character(U"/?abcdenrswx .1\u00e9\U0001F600"[value % 17]);
    case 4:
      return Key::character(static_cast<char32_t>((value << 5) % 0x110000));
    default:
      return Key::character(static_cast<char32_t>(0x20 + value % 0x60));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrane::GemmaTUI& client = kestrane::fuzzing::fuzz_client();
  // The transcript only grows across inputs; keep the run's memory flat.
  if (client.messages.size() > 1000) client.messages.resize(1);
  client.should_exit = false;
  client.input_buffer.clear();
  client.cursor = 0;
  client.sidebar_focus = false;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const Key key = key_from(data + i);
    const bool enter = key.kind == Key::Kind::CHARACTER && (key.value == 10 || key.value == 13);
    if (enter && kestrane::fuzzing::saves_to_a_given_path(client.input_text())) continue;
    client.handle_key(key);
    kestrane::fuzzing::settle(client);
    check(client.cursor >= 0 &&
          client.cursor <= static_cast<long long>(client.input_buffer.size()));
    check(kestrane::is_valid_utf8(client.input_text()));
  }
  return 0;
}
