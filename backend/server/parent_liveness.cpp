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

void watch_parent(DesktopParentLivenessWatcher watcher, std::shared_ptr<HttpServer> server,
                  int devnull) {
  int descriptor = watcher.descriptor;
  bool invalid_trailing_data = false;
  unsigned char byte = 0;
  ssize_t n;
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
  // /dev/null takes the descriptor's place instead of leaving the number free, so the
  // shutdown's own close of descriptor 0 can never hit a file opened in the meantime.
  if (devnull >= 0) {
    ::dup2(devnull, descriptor);
    ::close(devnull);
  } else {
    ::close(descriptor);
  }
  auto shutdown_finished = std::make_shared<Event>();
  std::thread([server, shutdown_finished] {
    try {
      server->shutdown();
    } catch (const std::system_error& error) {
      report(std::string("Desktop parent-liveness shutdown failed: OSError: ") + error.what());
    } catch (...) {
    }
    shutdown_finished->set();
  }).detach();
  auto grace = std::chrono::duration<double>(DESKTOP_PARENT_LIVENESS_GRACE_SECONDS);
  if (!shutdown_finished->wait_for(grace)) ::_exit(0);
  if (invalid_trailing_data) ::_exit(2);
}

}  // namespace

bool DesktopParentLivenessWatcher::parent_gone() const {
  if (parent_exited->is_set()) return true;
  pollfd pfd{descriptor, POLLIN, 0};
  int ready = ::poll(&pfd, 1, 0);
  return ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::optional<DesktopParentLivenessWatcher> start_desktop_parent_liveness_watcher(
    bool parent_stdin, std::shared_ptr<HttpServer> server, int descriptor) {
  if (!parent_stdin) return std::nullopt;
  int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
    throw DesktopTransportError("desktop parent stdin could not be secured");
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  DesktopParentLivenessWatcher watcher;
  watcher.parent_exited = std::make_shared<Event>();
  watcher.invalid_trailing_data = std::make_shared<std::atomic<bool>>(false);
  watcher.descriptor = descriptor;
  std::thread(watch_parent, watcher, std::move(server), devnull).detach();
  return watcher;
}

}  // namespace kestrane
