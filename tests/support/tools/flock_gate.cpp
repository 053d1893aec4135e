// Preloaded (LD_PRELOAD) into a program under test to hold its first flock until the test
// lets it go, so a race between two processes can be played in a fixed order.
//
//   FLOCK_GATE_REACHED=<fifo>  the test reads it; one byte arrives when the first flock is
//                              reached, before the lock is asked for
//   FLOCK_GATE_GO=<fifo>       the test holds it open for writing; the flock goes on once it
//                              writes a byte or closes it
//   FLOCK_GATE_AFTER=1         the gate comes once the first flock has returned instead, so
//                              the program waits holding what it locked
//
// Without the two variables every flock goes straight through.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<bool> first_seen{false};

void wait_at_gate() {
  const char* reached = std::getenv("FLOCK_GATE_REACHED");
  const char* go = std::getenv("FLOCK_GATE_GO");
  if (reached == nullptr || go == nullptr) return;
  // Neither open waits: without the test at the other end there is no gate.
  const int out = ::open(reached, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out >= 0) {
    const char byte = 'r';
    while (::write(out, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(out);
  }
  const int in = ::open(go, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in >= 0) {
    char byte;
    if (::fcntl(in, F_SETFL, 0) == 0) {
      while (::read(in, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(in);
  }
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  if (first_seen.exchange(true)) return static_cast<int>(::syscall(SYS_flock, fd, operation));
  const char* after = std::getenv("FLOCK_GATE_AFTER");
  const bool gate_after = after != nullptr && after[0] == '1';
  if (!gate_after) wait_at_gate();
  const int rc = static_cast<int>(::syscall(SYS_flock, fd, operation));
  const int saved = errno;
  if (gate_after) wait_at_gate();
  errno = saved;
  return rc;
}
