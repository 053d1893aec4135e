/*
 * Starts the backend as a child process and hands it a token over its standard input.
 * startBackend() ties the steps together: it picks the command, prepares the folders and the log,
 * builds the environment, starts the process and then writes the token line. What it returns keeps
 * the pipe's write end and the log open and tells where in the log this start's output begins. The
 * remaining functions find a port beforehand and recognise one particular failure in the backend's
 * output.
 */
#include "desktop/app/backend_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/common/text.h"
#include "desktop/app/support_folders.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Folders usually carry the execute bit as well, so the test for a regular file is needed beside
// access(). Links are followed.
bool isExecutableFile(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// Probes by binding and closing again, so the answer holds for that moment and reserves nothing.
// The port must fit in 16 bits, as the cast would turn 65536 into 0.
bool canBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT; a port with a
  // listening socket is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// Both ends are included and the lowest free port wins. A range whose first port lies above its
// last gives none.
std::optional<int> findFreeLoopbackPort(int first, int last) {
  for (int port = first; port <= last; ++port) {
    if (canBind(port)) return port;
  }
  return std::nullopt;
}

// The list starts from nothing, and LANG is the one value taken over from the app's own
// environment. A variable the backend needs must therefore be added here.
std::vector<std::string> backendEnvironment(const BackendLaunchSettings& settings) {
  auto lang = settings.appEnvironment.find("LANG");
  std::vector<std::string> env = {
      "HOME=" + settings.home.string(),
      "LANG=" + (lang != settings.appEnvironment.end() ? lang->second : "en_US.UTF-8"),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "TMPDIR=" + settings.tmpDir.string(),
      "OPEN_BROWSER=0",
      "AUTO_WEB=1",
      "HOST=127.0.0.1",
      "PORT=" + std::to_string(settings.port),
      "GEMMA_APP_HOME=" + settings.supportRoot.string(),
      "CHAT_DB=" + chatDatabasePath(settings.supportRoot).string(),
      "SEARCH_TRACE_DIR=" + (settings.supportRoot / "search-traces").string(),
      "HF_HOME=" + (settings.supportRoot / "Caches" / "HuggingFace").string(),
  };
  // Without installed models no model variable is set. With a model but no drafter, the three
  // DRAFT_ names are present with empty values.
  if (settings.models) {
    const KSInstalledModels& models = *settings.models;
    env.push_back("MODEL=" + models.target.string());
    env.push_back(std::string("MODEL_LABEL=") + BACKEND_MODEL_LABEL);
    if (models.drafter) {
      env.push_back("DRAFT_MODEL=" + models.drafter->string());
      env.push_back("DRAFT_KIND=" + models.draftKind.value_or("mtp"));
      env.push_back("DRAFT_BLOCK_SIZE=" +
                    (models.draftBlockSize ? std::to_string(*models.draftBlockSize) : "4"));
    } else {
      env.push_back("DRAFT_MODEL=");
      env.push_back("DRAFT_KIND=");
      env.push_back("DRAFT_BLOCK_SIZE=");
    }
  }
  return env;
}

// The executable wins over the script. The script must have its execute bit too, although bash
// gets it as an argument, and its path has to come before the options. The port repeats PORT from
// backendEnvironment(), so both must come from the same settings.
ChildProcessLaunch backendCommand(const fs::path& runtimeRoot, int port) {
  const fs::path executable = runtimeRoot / "KestraneBackend";
  const fs::path script = runtimeRoot / "gemma4_fast_web.sh";
  const std::vector<std::string> options = {"--host",
                                            "127.0.0.1",
                                            "--port",
                                            std::to_string(port),
                                            "--desktop-token-stdin",
                                            "--desktop-parent-stdin"};
  ChildProcessLaunch launch;
  if (isExecutableFile(executable)) {
    launch.executable = executable.string();
    launch.arguments = options;
  } else if (isExecutableFile(script)) {
    launch.executable = "/bin/bash";
    launch.arguments = {script.string()};
    launch.arguments.insert(launch.arguments.end(), options.begin(), options.end());
  } else {
    throw ShellError("Bundled backend is missing or not executable: " + runtimeRoot.string());
  }
  launch.workingDirectory = runtimeRoot.string();
  return launch;
}

void writeTokenLine(const std::string& token, PipeEnds& pipe, bool closeAfterwards) {
  // With this copy of the read end closed, a child that has already exited makes the write fail
  // instead of leaving the token in a pipe nobody reads. That needs SIGPIPE to be ignored or
  // blocked in this process.
  pipe.readEnd.reset();
  const std::string line = token + "\n";
  ssize_t written;
  do written = ::write(pipe.writeEnd.get(), line.data(), line.size());
  while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size())) {
    // A pipe write of at most PIPE_BUF bytes is atomic: it is all or nothing.
    const int error = written < 0 ? errno : EIO;
    // Closing may change errno, which is why the error was saved beforehand.
    pipe.writeEnd.reset();
    throw std::system_error(error, std::generic_category(), "token hand-over");
  }
  if (closeAfterwards && pipe.writeEnd.reset() != 0) {
    throw std::system_error(errno, std::generic_category(), "close");
  }
}

LaunchedBackend startBackend(
    const BackendLaunchSettings& settings, const std::string& token,
    const std::function<void(std::shared_ptr<BackendProcess>)>& terminateLater) {
  // Comes first so that a missing backend throws before any folder or log file is created.
  ChildProcessLaunch launch = backendCommand(settings.runtimeRoot, settings.port);

  const fs::path log = desktopLogPath(settings.supportRoot);
  fs::create_directories(log.parent_path());
  fs::create_directories(settings.supportRoot / "chats");
  fs::create_directories(settings.supportRoot / "search-traces");
  // Appended to across starts; never truncated here.
  UniqueFd logHandle(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!logHandle.valid()) throw std::system_error(errno, std::generic_category(), log.string());
  // Must be read before the child can write. If the log already holds 5000 bytes, this start's
  // output begins at offset 5000; a failed seek counts as 0, the whole log.
  const off_t logStart = ::lseek(logHandle.get(), 0, SEEK_END);

  launch.environment = backendEnvironment(settings);
  PipeEnds pipe = makeCloexecPipe();
  launch.stdinFd = pipe.readEnd.get();
  launch.stdoutFd = logHandle.get();
  launch.stderrFd = logHandle.get();

  // Declared outside the try block so that the handler can tell a failed start, where it is still
  // null, from a failed token hand-over.
  std::shared_ptr<BackendProcess> process;
  try {
    process = std::make_shared<BackendProcess>(launch);
    writeTokenLine(token, pipe, /*closeAfterwards=*/false);
  } catch (...) {
    // Both pipe ends are closed before the process is handed over, so a child that did start sees
    // the end of its input. It goes to terminateLater because the caller gets the exception and no
    // handle to it.
    pipe.readEnd.reset();
    pipe.writeEnd.reset();
    if (process) terminateLater(process);
    logHandle.reset();
    throw;
  }
  // The write end moves to the caller still open; dropping it would end the backend's standard
  // input.
  return LaunchedBackend{std::move(process), std::move(pipe.writeEnd), std::move(logHandle),
                         static_cast<std::uintmax_t>(logStart < 0 ? 0 : logStart)};
}

// A whole line must match, so the same words inside a longer line do not count. The path must be
// spelled as in CHAT_DB, since the texts are compared and not the files.
bool reportsChatDatabaseInUse(std::string_view output, const fs::path& database) {
  // The backend names the path as it was given, its control characters escaped.
  const std::string line =
      "Chat database " + escape_control_chars(database.string()) + " is in use by another backend.";
  for (const std::string& said : splitlines(output)) {
    if (said == line) return true;
  }
  return false;
}

}  // namespace kestrane
