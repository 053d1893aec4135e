#pragma once

// Starting the backend: its command line, an environment built from nothing, the desktop
// log as its output, and a pipe as its standard input that carries the session token once
// and then stays open as the app's liveness signal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/environment.h"
#include "desktop/app/backend_process.h"
#include "desktop/installer/install_receipt.h"
#include "desktop/platform/child_process.h"

namespace kestrane {

// The app's own error; its text is the technical detail shown to the user.
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int FIRST_BACKEND_PORT = 8765;
inline constexpr int LAST_BACKEND_PORT = 8799;
inline constexpr const char* BACKEND_MODEL_LABEL = "Kestrane Local";

// The ports the backend may take, in the order they are tried.
struct BackendPorts {
  int first = FIRST_BACKEND_PORT;
  int last = LAST_BACKEND_PORT;
};

// The first port in [first, last] that a SO_REUSEADDR socket can bind on 127.0.0.1 at this
// moment (the probe socket is closed at once).
std::optional<int> findFreeLoopbackPort(int first = FIRST_BACKEND_PORT,
                                        int last = LAST_BACKEND_PORT);

struct BackendLaunchSettings {
  std::filesystem::path runtimeRoot;
  std::filesystem::path supportRoot;
  std::filesystem::path home;
  std::filesystem::path tmpDir;
  int port = 0;
  std::optional<KSInstalledModels> models;
  // The app's own environment: only LANG is taken from it.
  Environment appEnvironment;
};

// The backend's complete environment, "NAME=value" entries: 12 fixed rows plus the five
// model rows when an installed set is given.
std::vector<std::string> backendEnvironment(const BackendLaunchSettings& settings);

// "KestraneBackend" in the runtime folder, else the development script run by /bin/bash.
// Throws ShellError when neither is an executable file.
ChildProcessLaunch backendCommand(const std::filesystem::path& runtimeRoot, int port);

// The token line: 64 characters and a line feed, written in one call (retried on EINTR).
// The read end is closed first (the child holds its own copy). Throws std::system_error;
// on a write error the write end is closed.
void writeTokenLine(const std::string& token, PipeEnds& pipe, bool closeAfterwards);

struct LaunchedBackend {
  std::shared_ptr<BackendProcess> process;
  UniqueFd livenessPipe;  // the write end
  UniqueFd logHandle;
  // Where this start's output begins in the desktop log.
  std::uintmax_t logStart = 0;
};

// Starts the backend and hands it the token. On a failure after the start, the pipe and
// the log are closed and `terminateLater` receives the child, which may still run; then
// the error is thrown (ShellError, std::system_error or std::filesystem::filesystem_error).
LaunchedBackend startBackend(
    const BackendLaunchSettings& settings, const std::string& token,
    const std::function<void(std::shared_ptr<BackendProcess>)>& terminateLater);

// Whether the backend's output says that it stopped because another backend holds the chat
// database at `database` (the backend's own line).
bool reportsChatDatabaseInUse(std::string_view output, const std::filesystem::path& database);

}  // namespace kestrane
