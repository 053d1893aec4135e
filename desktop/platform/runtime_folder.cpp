/*
 * Decides from file types and access rights whether a folder can serve as a runtime, without
 * starting anything.
 */
#include "desktop/platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrane {
namespace {

bool isRegularFileWith(const std::filesystem::path& file, int mode) {
  // The type test matters because a directory can also pass the X_OK check. stat follows symbolic
  // links, so a link to a regular file counts.
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), mode) == 0;
}

}  // namespace

bool isUsableRuntimeFolder(const std::filesystem::path& folder) {
  if (isRegularFileWith(folder / "KestraneBackend", X_OK)) return true;
  struct stat st {};
  return isRegularFileWith(folder / "gemma4_fast_web.sh", X_OK) &&
         isRegularFileWith(folder / "gemma4_web.cpp", R_OK) &&
         ::lstat((folder / "web").c_str(), &st) == 0;
}

}  // namespace kestrane
