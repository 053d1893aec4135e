/*
 * Takes the session token from a file descriptor and returns it as a string, or throws
 * DesktopTransportError. load_desktop_token checks the environment and host first, then picks the
 * reader for a stream that ends or for a parent's pipe that stays open. Both readers pass their
 * bytes to validate_desktop_token_frame, and buffers are wiped when they go out of scope.
 */
#include "backend/server/desktop_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestrane {
namespace {

constexpr size_t FRAME_BYTES = 65;
constexpr size_t TOKEN_BYTES = 64;

// Zero-filled at birth, wiped on every way out.
template <size_t N>
struct WipedBuffer {
  std::array<unsigned char, N> bytes{};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // die. As a destructor it also runs when an exception leaves the reader.
  ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::string validate_desktop_token_frame(const unsigned char* raw, size_t total) {
  // The size is tested first, so the byte at index 64 is read only when it exists.
  if (total != FRAME_BYTES || raw[TOKEN_BYTES] != '\n') {
    throw DesktopTransportError("pipe must contain exactly one 64-character token line");
  }
  for (size_t i = 0; i < TOKEN_BYTES; ++i) {
    if (raw[i] >= 0x80) throw DesktopTransportError("pipe was not ASCII");
  }
  std::string token(reinterpret_cast<const char*>(raw), TOKEN_BYTES);
  if (!matches_desktop_token(token)) {
    // The refused text may still be close to a real token, so this copy is wiped before its memory
    // is released.
    OPENSSL_cleanse(token.data(), token.size());
    throw DesktopTransportError("pipe contained an invalid token");
  }
  return token;
}

std::string read_desktop_parent_stdin_token(int descriptor) {
  WipedBuffer<FRAME_BYTES> buffer;
  size_t total = 0;
  // A pipe may deliver the frame in pieces. The loop stops at 65 bytes without waiting for end of
  // file, which an open parent pipe would not give; an early end leaves a short total that
  // validation refuses.
  while (total < FRAME_BYTES) {
    ssize_t n = ::read(descriptor, buffer.bytes.data() + total, FRAME_BYTES - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw DesktopTransportError("pipe could not be read");
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return validate_desktop_token_frame(buffer.bytes.data(), total);
}

void reject_desktop_parent_stdin_trailing_data(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) throw DesktopTransportError("desktop parent stdin could not be checked");
  if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw DesktopTransportError("desktop parent stdin could not be checked");
  }
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(descriptor, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // Saved at once, because the fcntl call that restores the flags may overwrite errno.
  int read_errno = errno;
  bool restored = ::fcntl(descriptor, F_SETFL, flags) == 0;
  // Nothing waiting (EAGAIN) and end of file (n of 0) both pass; other read errors refuse.
  if (n < 0 && read_errno != EAGAIN && read_errno != EWOULDBLOCK) {
    throw DesktopTransportError("desktop parent stdin could not be checked");
  }
  if (!restored) throw DesktopTransportError("desktop parent stdin could not be checked");
  if (n == 1) throw DesktopTransportError("pipe contained data after its token line");
}

std::string read_desktop_token(int fd) {
  // One byte more than a frame: overlong input reaches a total of 66 and fails the size check,
  // with no need to read the rest.
  WipedBuffer<FRAME_BYTES + 1> buffer;
  size_t total = 0;
  while (total < buffer.bytes.size()) {
    ssize_t n = ::read(fd, buffer.bytes.data() + total, buffer.bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Includes a non-blocking stream with nothing to give.
      throw DesktopTransportError("pipe could not be read");
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return validate_desktop_token_frame(buffer.bytes.data(), total);
}

std::string load_desktop_token(const DesktopTokenSource& source, const Environment& environment) {
  // Tested before from_stdin, so the variable's mere presence stops the call even when desktop
  // authorisation is off.
  if (environment.count(std::string(DESKTOP_TOKEN_ENV_VAR)) != 0) {
    throw DesktopTransportError("environment transport is forbidden");
  }
  if (!source.from_stdin) return "";
  if (source.host != "127.0.0.1") {
    throw DesktopTransportError("authenticated mode requires the 127.0.0.1 host");
  }
  if (source.parent_stdin) {
    std::string token = read_desktop_parent_stdin_token(source.descriptor);
    try {
      reject_desktop_parent_stdin_trailing_data(source.descriptor);
    } catch (...) {
      OPENSSL_cleanse(token.data(), token.size());
      throw;
    }
    return token;
  }
  return read_desktop_token(source.stream_fd);
}

}  // namespace kestrane
