/*
 * Works out where the app keeps its data and which bundled runtime it starts from.
 * resolveSupportRoot takes the base folder, such as the one userDataFolder gives, and must run
 * before prepareSupportFolders: once the new folder has been created, the earlier one is no longer
 * renamed. The runtime choice reads the bundle and falls back instead of failing.
 */
#include "desktop/app/support_folders.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "desktop/app/runtime_integrity.h"
#include "desktop/platform/runtime_folder.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling link counts as something and keeps the rename in
// resolveSupportRoot from replacing it.
bool somethingAt(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void makePrivateFolder(const fs::path& folder) {
  fs::create_directories(folder);
  if (!fs::is_directory(folder)) {
    throw fs::filesystem_error("not a folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  // Replaces the mode even on a folder that already existed, so one left at 0755 becomes 0700.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

fs::path userDataFolder(const Environment& env, const fs::path& home) {
  auto it = env.find("XDG_DATA_HOME");
  // An empty or relative value is not absolute and falls through to the home folder.
  if (it != env.end() && fs::path(it->second).is_absolute()) return fs::path(it->second);
  return home / ".local" / "share";
}

fs::path resolveSupportRoot(const fs::path& base) {
  const fs::path fresh = base / SUPPORT_FOLDER_NAME;
  const fs::path earlier = base / EARLIER_SUPPORT_FOLDER_NAME;
  // When both folders exist the new one is used and the earlier one stays untouched; nothing is
  // merged.
  if (!somethingAt(fresh) && somethingAt(earlier)) {
    // One rename moves chats, models, receipts and logs together; on failure the old
    // folder serves this run and the move is tried again next time.
    if (std::rename(earlier.c_str(), fresh.c_str()) != 0) return earlier;
  }
  return fresh;
}

void prepareSupportFolders(const fs::path& supportRoot) {
  makePrivateFolder(supportRoot);
  for (std::string_view name : SUPPORT_SUBFOLDERS) makePrivateFolder(supportRoot / name);
}

fs::path desktopLogPath(const fs::path& supportRoot) {
  return supportRoot / "Logs" / DESKTOP_LOG_NAME;
}

fs::path chatDatabasePath(const fs::path& supportRoot) {
  return supportRoot / "chats" / "gemma4_chats.sqlite";
}

fs::path defaultRuntimeRoot(const AppBundle& bundle) {
  return bundle.resources() / DEFAULT_RUNTIME_FOLDER;
}

bool modernRuntimeIsUsable(const fs::path& candidate, const fs::path& resources) {
  // The order saves work: the files are hashed only after the folder has passed the first test.
  return isUsableRuntimeFolder(candidate) && verifyAcceleratedRuntime(candidate, resources);
}

fs::path chooseRuntimeRoot(const AppBundle& bundle, const fs::path& runtimeRoot, int osMajor) {
  // The limit is inclusive: 26 tries the modern folder, while 25 returns runtimeRoot without
  // looking at it.
  if (osMajor >= MODERN_RUNTIME_OS_MAJOR) {
    const fs::path candidate = bundle.resources() / MODERN_RUNTIME_FOLDER;
    if (modernRuntimeIsUsable(candidate, bundle.resources())) return candidate;
  }
  return runtimeRoot;
}

std::string resolveRuntimeABI(const AppBundle& bundle, const Environment& env) {
  std::ifstream in(bundle.resource("runtime-abi.txt"), std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.good() || in.eof()) {
      const std::string content = text.str();
      // A file that is not UTF-8, or is empty once trimmed, is treated like a missing one and the
      // environment is asked next.
      if (is_valid_utf8(content)) {
        std::string abi = strip(content);
        if (!abi.empty()) return abi;
      }
    }
  }
  auto it = env.find("KESTRANE_RUNTIME_ABI");
  if (it != env.end()) return it->second;
  return std::string(DEVELOPMENT_RUNTIME_ABI);
}

}  // namespace kestrane
