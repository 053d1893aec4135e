#pragma once
// Intake of the desktop session token: exactly one 65-byte frame (64 lower-case hex
// characters and a line feed) on standard input, never the environment. Every refusal is
// a DesktopTransportError whose what() is the short reason start-up prints.
#include <stdexcept>
#include <string>

#include "backend/server/server_settings.h"

namespace kestrane {

class DesktopTransportError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct DesktopTokenSource {
  bool from_stdin = false;
  bool parent_stdin = false;
  std::string host;
  int stream_fd = 0;   // read to its end when not in parent mode
  int descriptor = 0;  // the liveness pipe in parent mode
};

// The token, or "" when desktop authorisation is off.
std::string load_desktop_token(const DesktopTokenSource& source, const Environment& environment);

// Reads up to end of file (at most 66 bytes) from `fd`.
std::string read_desktop_token(int fd);
// Reads exactly one frame from `descriptor`, never a byte more.
std::string read_desktop_parent_stdin_token(int descriptor);
// Refuses when a byte is already waiting on `descriptor`; keeps its blocking mode.
void reject_desktop_parent_stdin_trailing_data(int descriptor);
// Checks `total` bytes of `raw` as a frame and returns the token text.
std::string validate_desktop_token_frame(const unsigned char* raw, size_t total);

}  // namespace kestrane
