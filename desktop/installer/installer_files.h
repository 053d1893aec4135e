#pragma once

// The installer's file primitives: real folders and regular files (never through a symbolic
// link), sizes, free space, durable syncs and renames, the atomic swap of two folders, the
// safe relative path rule, the partial download name and the installer's file digest.
// File-system failures are std::system_error carrying errno; the installer's own refusals
// are KSInstallerError::fileSystem.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/installer/installer_manifest.h"

namespace kestrane {

enum class RealItemKind { folder, regularFile };

// True only when the item exists, is of `kind` and is not a symbolic link (the item itself
// is never followed). Never throws.
bool isRealItem(const std::filesystem::path& item, RealItemKind kind);

// The size of a real regular file; 0 for anything else. Never throws.
std::int64_t regularFileSize(const std::filesystem::path& file);

// Free bytes of the folder's file system for an unprivileged user; 0 when unknown.
std::int64_t availableDiskBytes(const std::filesystem::path& folder);

// open(O_RDONLY | O_CLOEXEC), fsync, close. Throws std::system_error.
void syncDirectory(const std::filesystem::path& path);
// As syncDirectory for a real regular file; anything else fails with
// KSInstallerError::fileSystem "Downloaded file is unsafe: " and the last path component.
void syncRegularFile(const std::filesystem::path& file);
// rename(2). Throws std::system_error.
void renameItem(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2 with RENAME_NOREPLACE: onto a name that must not exist, so an item that appeared
// there meanwhile is never replaced (EEXIST); EINVAL where the file system cannot do it.
void renameItemNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Exchanges two real folders on one file system in one atomic step (renameat2 with
// RENAME_EXCHANGE). Anything else fails with KSInstallerError::fileSystem
// "Model-set replacement paths are unsafe or cross-volume." and nothing moves.
void swapDirectories(const std::filesystem::path& first, const std::filesystem::path& second);

// Non-empty, not starting with "/", no backslash or NUL, and split at "/" no piece that is
// empty, "." or "..". Nested paths such as "a/b" pass.
bool isSafeRelativePath(std::string_view text);
// A safe relative path without "/".
bool isSafeFileName(std::string_view text);

// "sha256-<archive_sha256>-<archive_size_bytes>.zip.part": the payload's partial download in
// "Downloads/.payloads-v1".
std::string partialDownloadName(const KSModelPayload& payload);

// The digest text of a file read in 4 MiB chunks. Throws std::system_error when the file
// cannot be opened or read.
std::string sha256OfInstallerFile(const std::filesystem::path& file);

inline constexpr std::size_t INSTALLER_DIGEST_CHUNK_BYTES = 4 << 20;

}  // namespace kestrane
