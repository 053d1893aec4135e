/*
 * Wraps POSIX file calls for the installer so that failures surface in one of two ways. The query
 * functions turn a failed call into false or 0, while the sync and rename functions throw with the
 * errno of the call that failed. isRealItem is the shared gate: syncRegularFile and
 * swapDirectories consult it before they touch anything. The path rules work on text alone and
 * never look at the disk.
 */
#include "desktop/installer/installer_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "backend/common/text.h"
#include "desktop/installer/installer_error.h"
#include "desktop/platform/digest.h"

namespace kestrane {
namespace {

[[noreturn]] void throwErrno(const std::filesystem::path& path) {
  // An error code of 0 would read as success, so a missing errno is reported as EIO.
  throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path.string());
}

void syncPath(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the fsync error is kept and put back before throwErrno reads
    // it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throwErrno(path);
  }
  ::close(fd);
}

}  // namespace

bool isRealItem(const std::filesystem::path& item, RealItemKind kind) {
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return false;
  return kind == RealItemKind::folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::int64_t regularFileSize(const std::filesystem::path& file) {
  struct stat st {};
  // A result of 0 therefore stands for an empty file as well as for a missing item, a folder or a
  // link.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t availableDiskBytes(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  // f_bavail counts in units of f_frsize; f_bsize is the fallback when that field is 0.
  const unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const unsigned long long blocks = vfs.f_bavail;
  constexpr unsigned long long MAX = std::numeric_limits<std::int64_t>::max();
  // Dividing first avoids an overflowing product. With 4096-byte units the limit is
  // 2251799813685247 blocks; one more would reach 2^63, so the result is capped instead.
  if (unit != 0 && blocks > MAX / unit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * unit);
}

void syncDirectory(const std::filesystem::path& path) { syncPath(path); }

void syncRegularFile(const std::filesystem::path& file) {
  if (!isRealItem(file, RealItemKind::regularFile)) {
    throw KSInstallerError::fileSystem("Downloaded file is unsafe: " + file.filename().string());
  }
  syncPath(file);
}

void renameItem(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno(from);
}

void renameItemNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throwErrno(from);
  }
}

void swapDirectories(const std::filesystem::path& first, const std::filesystem::path& second) {
  struct stat a {
  }, b{};
  // RENAME_EXCHANGE would swap items of any type, so both must be checked as folders first.
  if (!isRealItem(first, RealItemKind::folder) || !isRealItem(second, RealItemKind::folder) ||
      ::lstat(first.c_str(), &a) != 0 || ::lstat(second.c_str(), &b) != 0 || a.st_dev != b.st_dev) {
    throw KSInstallerError::fileSystem("Model-set replacement paths are unsafe or cross-volume.");
  }
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    throwErrno(first);
  }
}

bool isSafeRelativePath(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  // A NUL would cut the path short once it is passed on as a C string.
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return false;
  }
  for (const std::string& piece : split(text, "/")) {
    // Whole pieces are compared, so "a/../b" fails while "a..b" passes.
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  return true;
}

bool isSafeFileName(std::string_view text) {
  return isSafeRelativePath(text) && text.find('/') == std::string_view::npos;
}

std::string partialDownloadName(const KSModelPayload& payload) {
  // Size and digest are both in the name, so a payload that changes in either gets a different
  // partial file.
  return "sha256-" + payload.archiveSHA256 + "-" + std::to_string(payload.archiveSizeBytes) +
         ".zip.part";
}

std::string sha256OfInstallerFile(const std::filesystem::path& file) {
  return streamedFileDigest(file, INSTALLER_DIGEST_CHUNK_BYTES);
}

}  // namespace kestrane
