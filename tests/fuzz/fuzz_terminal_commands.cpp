// Random lines into the terminal client's command interpreter: it never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/common/utf8.h"
#include "tests/fuzz/terminal_fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrane::GemmaTUI& client = kestrane::fuzzing::fuzz_client();
  // The transcript only grows across inputs; keep the run's memory flat.
  if (client.messages.size() > 1000) client.messages.resize(1);
  // Lines reach the interpreter from the composer: valid UTF-8 beginning with "/".
  std::string line =
      "/" + kestrane::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (kestrane::fuzzing::saves_to_a_given_path(line)) return 0;
  try {
    client.handle_command(line);
    kestrane::fuzzing::settle(client);
  } catch (...) {
    std::abort();
  }
  client.should_exit = false;
  return 0;
}
