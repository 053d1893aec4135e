#pragma once
// Parts of a test that run as an ordinary user. The tests usually run as root, which file
// modes do not stop; a read-only folder only stops a user without that right. Root cannot
// always leave itself: in a user namespace that maps root alone (as in many containers) no
// other user exists, and such tests skip, saying why (cannotBecomeOrdinaryUser).
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrane::testing {

// The user that root becomes ("nobody" on Debian).
inline constexpr uid_t ORDINARY_UID = 65534;
inline constexpr gid_t ORDINARY_GID = 65534;

inline bool runningAsRoot() { return ::geteuid() == 0; }

// setpriv's command line that starts a program as the ordinary user when the test runs as
// root; nothing otherwise.
inline std::vector<std::string> ordinaryUserWrapper() {
  if (!runningAsRoot()) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(ORDINARY_UID),
          "--regid=" + std::to_string(ORDINARY_GID), "--clear-groups"};
}

// Hands `tree` and everything in it to the ordinary user (as root; an ordinary user owns
// what it made already).
inline void giveToOrdinaryUser(const std::filesystem::path& tree) {
  if (!runningAsRoot()) return;
  std::error_code ignored;
  ::lchown(tree.c_str(), ORDINARY_UID, ORDINARY_GID);
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    ::lchown(it->path().c_str(), ORDINARY_UID, ORDINARY_GID);
  }
}

// Sets every folder of `tree` (itself included) to `mode`, deepest first.
inline void setFolderModes(const std::filesystem::path& tree, std::filesystem::perms mode) {
  std::vector<std::filesystem::path> folders{tree};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    std::filesystem::permissions(*folder, mode, std::filesystem::perm_options::replace);
  }
}

// Gives the owner back its access to every folder of `tree` when it goes, so the test's
// temporary folder can be removed by a user that read-only modes stop.
struct OwnerAccessOnExit {
  std::filesystem::path tree;
  ~OwnerAccessOnExit() {
    std::error_code ignored;
    std::filesystem::permissions(tree, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
  }
};

// Makes this process the ordinary user, as setpriv does; empty, or which call refused and why.
inline std::string leaveRoot() {
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setresgid(ORDINARY_GID, ORDINARY_GID, ORDINARY_GID) != 0) {
    return std::string("setresgid: ") + std::strerror(errno);
  }
  if (::setresuid(ORDINARY_UID, ORDINARY_UID, ORDINARY_UID) != 0) {
    return std::string("setresuid: ") + std::strerror(errno);
  }
  return "";
}

// Runs `body` in a forked child that has given up root (when it had it) and returns the text
// `body` returns: empty when all was well, else what went wrong.
inline std::string asOrdinaryUser(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(ends[0]);
    std::string said;
    if (const std::string refused = runningAsRoot() ? leaveRoot() : ""; !refused.empty()) {
      said = "root cannot become uid " + std::to_string(ORDINARY_UID) + " here (" + refused + ")";
    } else {
      try {
        said = body();
      } catch (const std::exception& error) {
        said = std::string("threw: ") + error.what();
      }
    }
    said = "done:" + said;
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(ends[1], said.data() + at, said.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char chunk[4096];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (said.rfind("done:", 0) != 0) return "the child ended without an answer: " + said;
  return said.substr(5);
}

// Why this process cannot run anything as the ordinary user, or "" when it can (it is not
// root, or a forked child of it can give up root, as asOrdinaryUser and setpriv do). Root
// mapped alone in a user namespace cannot. Probed once.
inline std::string cannotBecomeOrdinaryUser() {
  static const std::string why = asOrdinaryUser([] { return std::string(); });
  return why;
}

}  // namespace kestrane::testing
