/*
 * Cuts failure messages at the details marker, and reads the end of a log file through one bounded
 * reader, which logTail calls with start 0.
 */
#include "desktop/app/failure_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backend/common/text.h"
#include "backend/common/utf8.h"

namespace kestrane {

FailureText splitFailureText(std::string_view text) {
  const std::size_t at = text.find(TECHNICAL_DETAILS_MARKER);
  if (at == std::string_view::npos) return {std::string(text), std::string(text)};
  return {std::string(text.substr(0, at)),
          strip(text.substr(at + TECHNICAL_DETAILS_MARKER.size()))};
}

std::string logTailSince(const std::filesystem::path& logFile, std::uintmax_t start) {
  const int fd = ::open(logFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string tail;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) > start) {
    // Only the tail is read: the log grows across every start and is never rotated.
    const off_t size = st.st_size;
    // The later of the two offsets wins: for a 10000-byte log, start 0 reads from 6000 and start
    // 8000 reads from 8000. As start is below the size here, at least one byte is asked for.
    const off_t from = std::max(
        static_cast<off_t>(start),
        size > static_cast<off_t>(LOG_TAIL_BYTES) ? size - static_cast<off_t>(LOG_TAIL_BYTES) : 0);
    tail.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n =
          ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since fstat, or a read may fail; the zero bytes that were not
    // filled are cut off so they do not reach the text.
    tail.resize(got);
  }
  ::close(fd);
  return sanitize_utf8(tail);
}

std::string logTail(const std::filesystem::path& logFile) {
  std::string tail = logTailSince(logFile, 0);
  if (tail.empty()) return std::string(NO_LOG_OUTPUT);
  return tail;
}

}  // namespace kestrane
