/*
 * Ties the server's life to a pipe held by the parent process. A detached thread blocks on that
 * descriptor; end of file, a stray byte or a read error marks the parent as exited and shuts the
 * server down within a grace period. Copies of the watcher share their events and flags with the
 * thread through shared pointers, so close_descriptor can wake it and wait for its
 * acknowledgement.
 */
#include "backend/server/parent_liveness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "backend/server/desktop_token.h"
#include "backend/server/http_server.h"
#include "backend/server/server_settings.h"

namespace kestrane {
namespace {

void report(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// /dev/null takes the descriptor's place instead of leaving the number free, so no later
// close of descriptor 0 can hit a file opened in the meantime.
void release_descriptor(int descriptor, int devnull) {
  if (devnull >= 0) {
    ::dup2(devnull, descriptor);
    ::close(devnull);
  } else {
    ::close(descriptor);
  }
}

void watch_parent(DesktopParentLivenessWatcher watcher, std::shared_ptr<HttpServer> server,
                  int devnull, int wake_read, double grace_seconds) {
  int descriptor = watcher.descriptor;
  // Blocks until the pipe has something to say or start-up's own shutdown wakes us.
  pollfd fds[2] = {{descriptor, POLLIN, 0}, {wake_read, POLLIN, 0}};
  // A signal only restarts the wait; without a wake pipe just the first entry is polled.
  while (::poll(fds, wake_read >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  // The wake byte counts only while the parent's pipe is silent: if both are ready, the parent's
  // exit wins and the shutdown below still runs.
  if (wake_read >= 0 && (fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP))) {
    release_descriptor(descriptor, devnull);
    ::close(wake_read);
    watcher.descriptor_closed->set();
    return;
  }
  if (wake_read >= 0) ::close(wake_read);
  bool invalid_trailing_data = false;
  unsigned char byte = 0;
  ssize_t n;
  // A read of 0 is end of file, the plain exit, so it reports nothing.
  do {
    n = ::read(descriptor, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    invalid_trailing_data = true;
    watcher.invalid_trailing_data->store(true);
    report("Desktop parent-liveness stdin contained data after its token frame.");
  } else if (n < 0) {
    report(std::string("Desktop parent-liveness pipe failed: OSError: ") + std::strerror(errno));
  }
  watcher.parent_exited->set();
  release_descriptor(descriptor, devnull);
  watcher.descriptor_closed->set();
  auto shutdown_finished = std::make_shared<Event>();
  // Shutdown gets its own thread so that the wait below stays bounded; the captured pointers keep
  // server and event alive if it overruns.
  std::thread([server, shutdown_finished] {
    try {
      server->shutdown();
    } catch (const std::system_error& error) {
      report(std::string("Desktop parent-liveness shutdown failed: OSError: ") + error.what());
    } catch (...) {
    }
    shutdown_finished->set();
  }).detach();
  // _exit skips destructors and exit handlers, which a stuck shutdown could block.
  if (!shutdown_finished->wait_for(std::chrono::duration<double>(grace_seconds))) ::_exit(0);
  if (invalid_trailing_data) ::_exit(2);
}

}  // namespace

void DesktopParentLivenessWatcher::close_descriptor() const {
  if (descriptor_closed->is_set()) return;
  char byte = 1;
  // One byte ends the thread's poll; the wait is capped at 500 ms, so the caller goes on even
  // without an acknowledgement.
  if (*wake_fd >= 0 && ::write(*wake_fd, &byte, 1) == 1) {
    descriptor_closed->wait_for(std::chrono::milliseconds(500));
  }
}

bool DesktopParentLivenessWatcher::parent_gone() const {
  if (parent_exited->is_set()) return true;
  pollfd pfd{descriptor, POLLIN, 0};
  // Zero timeout: looks without blocking and consumes nothing, leaving the byte or end of file for
  // the thread.
  int ready = ::poll(&pfd, 1, 0);
  return ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::optional<DesktopParentLivenessWatcher> start_desktop_parent_liveness_watcher(
    bool parent_stdin, std::shared_ptr<HttpServer> server, int descriptor) {
  if (!parent_stdin) return std::nullopt;
  int flags = ::fcntl(descriptor, F_GETFD);
  // Keeps programs started through exec from inheriting the descriptor.
  if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
    throw DesktopTransportError("desktop parent stdin could not be secured");
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  DesktopParentLivenessWatcher watcher;
  watcher.parent_exited = std::make_shared<Event>();
  watcher.invalid_trailing_data = std::make_shared<std::atomic<bool>>(false);
  watcher.descriptor = descriptor;
  watcher.descriptor_closed = std::make_shared<Event>();
  int wake[2] = {-1, -1};
  // Without a pipe both ends stay -1: the thread watches only the parent, and close_descriptor
  // returns at once.
  if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  watcher.wake_fd = std::make_shared<int>(wake[1]);
  const double grace_seconds = process_settings_installed()
                                   ? process_settings().desktop_parent_liveness_grace_seconds
                                   : DESKTOP_PARENT_LIVENESS_GRACE_SECONDS;
  std::thread(watch_parent, watcher, std::move(server), devnull, wake[0], grace_seconds).detach();
  return watcher;
}

}  // namespace kestrane
