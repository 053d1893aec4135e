#pragma once

// SHA-256 digest texts of the desktop app and its installer: 64 lowercase hexadecimal
// characters. Files are hashed in fixed-size chunks, never loaded whole.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/sha256.h"

namespace kestrane {

// Two lowercase hexadecimal characters per byte, joined without separator.
std::string hexDigest(const Sha256Digest& digest);

// True when every character is 0-9 or a-f (the empty text passes; no length test).
bool isLowercaseHex(std::string_view text);

// The digest text of the file's bytes, read `chunkBytes` at a time. Throws
// std::system_error carrying errno when the file cannot be opened or a read fails.
std::string streamedFileDigest(const std::filesystem::path& file, std::size_t chunkBytes);

// streamedFileDigest in 1 MiB chunks; no value when the file cannot be opened or read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& file);

inline constexpr std::size_t APP_DIGEST_CHUNK_BYTES = 1 << 20;

}  // namespace kestrane
