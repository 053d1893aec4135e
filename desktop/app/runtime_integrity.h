#pragma once

// The integrity check of the bundle's modern runtime folder: four of its files must be
// exactly the ones recorded in accelerated-runtime-integrity.json beside it. Any doubt
// answers false and the app falls back to the default runtime folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrane {

inline constexpr std::string_view RUNTIME_INTEGRITY_RECORD = "accelerated-runtime-integrity.json";
inline constexpr std::uintmax_t MAX_INTEGRITY_RECORD_BYTES = 16384;
// Sorted: the files are checked in this order.
inline constexpr std::array<std::string_view, 4> ACCELERATED_RUNTIME_FILES = {
    "KestraneBackend", "libggml-base.so", "libllama.so", "web/index.html"};

// Never throws. Every file is opened component by component without following links and
// hashed from the opened descriptor after its size matched, so a link anywhere on the path
// or a swap between the check and the hash is refused.
bool verifyAcceleratedRuntime(const std::filesystem::path& candidate,
                              const std::optional<std::filesystem::path>& resources);

}  // namespace kestrane
