/*
 * Computes SHA-256 texts, feeding a file to the hash one buffer at a time so that memory use
 * depends on the chunk size and not on the file.
 */
#include "desktop/platform/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace kestrane {

std::string hexDigest(const Sha256Digest& digest) { return hex_digest(digest); }

bool isLowercaseHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string streamedFileDigest(const std::filesystem::path& file, std::size_t chunkBytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  // Closes the descriptor on every way out, including the throws below and a failed buffer
  // allocation.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A zero chunk size falls back to the default, because a zero-length read returns 0 and would
  // pass for the end of the file.
  const std::size_t size = chunkBytes > 0 ? chunkBytes : APP_DIGEST_CHUNK_BYTES;
  std::unique_ptr<char[]> buffer(new char[size]);
  Sha256 sha;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), size);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), file.string());
    }
    if (got == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(got));
  }
  return hexDigest(sha.finish());
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& file) {
  try {
    return streamedFileDigest(file, APP_DIGEST_CHUNK_BYTES);
  } catch (const std::system_error&) {
    // A directory ends up here too: it can be opened for reading, but read fails on it.
    return std::nullopt;
  }
}

}  // namespace kestrane
