#pragma once
// In desktop-parent mode standard input is the desktop app's liveness pipe: end of file
// means the app is gone, any byte is a protocol violation. A daemon thread turns either
// into an orderly server shutdown, and ends the process itself when that shutdown is late
// (status 0: not done within the process settings' desktop_parent_liveness_grace_seconds) or
// followed a stray byte (status 2).
#include <atomic>
#include <memory>
#include <optional>

#include "backend/common/blocking_queue.h"

namespace kestrane {

class HttpServer;

struct DesktopParentLivenessWatcher {
  std::shared_ptr<Event> parent_exited;
  // Set before parent_exited when the pipe carried a byte: start-up then ends with 2 even
  // when its own shutdown finishes before the watcher's exit.
  std::shared_ptr<std::atomic<bool>> invalid_trailing_data;
  int descriptor = 0;
  // Wakes the watcher so that it, the only user of the descriptor, closes it.
  std::shared_ptr<int> wake_fd;
  std::shared_ptr<Event> descriptor_closed;

  // Shutdown's close of standard input: done by the watcher thread, waited for briefly, so
  // no other thread ever closes the descriptor the watcher is blocked on.
  void close_descriptor() const;

  // parent_exited, or end of file / a byte already waiting on the pipe right now: the
  // start-up warm-up decision must not race the watcher thread's first read.
  bool parent_gone() const;
};

// nullopt when `parent_stdin` is false. Throws DesktopTransportError("desktop parent stdin
// could not be secured") when the descriptor cannot be marked close-on-exec.
std::optional<DesktopParentLivenessWatcher> start_desktop_parent_liveness_watcher(
    bool parent_stdin, std::shared_ptr<HttpServer> server, int descriptor = 0);

}  // namespace kestrane
