#pragma once
// Runs a check in a forked child inside its own user and mount namespaces (a network one
// too when asked), with small tmpfs mounts it may fill or cross, or files bound over others
// (read-only folders, a system program replaced, a resolver configuration). The child reports one
// line of text back; a refusal of the namespaces (as in some containers) is reported as a skip
// reason instead.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrane::testing {

struct PrivateMountResult {
  bool skipped = false;
  std::string text;  // the child's answer, or why the namespaces were refused
};

inline bool writeWhole(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Mounts a tmpfs of `bytes` on `folder` (made beforehand); empty, or a skip reason.
inline std::string mountTmpfs(const std::filesystem::path& folder, size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) return "";
  return std::string("SKIP tmpfs mount: ") + std::strerror(errno);
}

// Binds `source` over `target` (read-only when asked): privileges cannot write through a
// read-only mount, so this fails writes even for root. Empty, or a skip reason.
inline std::string bindOver(const std::filesystem::path& source,
                            const std::filesystem::path& target, bool readOnly) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      (readOnly &&
       ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
    return std::string("SKIP bind mount: ") + std::strerror(errno);
  }
  return "";
}

// Moves the calling process (which must hold one thread only) into its own user and mount
// namespaces, and any others in `extraNamespaces` (CLONE_NEWNET, say), as root of them with
// mounts that stay its own. Empty, or a skip reason starting "SKIP ".
inline std::string enterPrivateNamespaces(int extraNamespaces = 0) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | extraNamespaces) != 0) {
    return std::string("SKIP unshare: ") + std::strerror(errno);
  }
  writeWhole("/proc/self/setgroups", "deny");
  if (!writeWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("SKIP id maps: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("SKIP private mounts: ") + std::strerror(errno);
  }
  return "";
}

// Runs `check` in a forked child inside its own user and mount namespaces (and
// `extraNamespaces`), where it may mount what it needs (an answer starting "SKIP " is a skip
// reason).
inline PrivateMountResult runInPrivateMounts(const std::function<std::string()>& check,
                                             int extraNamespaces = 0) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {true, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    auto answer = [&](const std::string& line) {
      (void)!::write(pipeFds[1], line.data(), line.size());
      ::_exit(0);
    };
    if (std::string refused = enterPrivateNamespaces(extraNamespaces); !refused.empty()) {
      answer(refused);
    }
    answer(check());
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text.rfind("SKIP ", 0) == 0) return {true, text.substr(5)};
  return {false, text};
}

// `mounts`: folders (created beforehand by the caller) that each get a tmpfs of `tmpfsBytes`.
inline PrivateMountResult runWithPrivateTmpfs(const std::vector<std::filesystem::path>& mounts,
                                              size_t tmpfsBytes,
                                              const std::function<std::string()>& check) {
  return runInPrivateMounts([&]() -> std::string {
    for (const auto& dir : mounts) {
      if (std::string refused = mountTmpfs(dir, tmpfsBytes); !refused.empty()) return refused;
    }
    return check();
  });
}

}  // namespace kestrane::testing
