#pragma once

// Whether a folder holds a backend runtime the app can start.

#include <filesystem>

namespace kestrane {

// True when "KestraneBackend" in the folder is an executable file; otherwise true only
// when the development entry "gemma4_fast_web.sh" is an executable file, the web server's
// source "gemma4_web.cpp" is a readable file and something named "web" exists there.
// Never throws.
bool isUsableRuntimeFolder(const std::filesystem::path& folder);

}  // namespace kestrane
