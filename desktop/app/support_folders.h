#pragma once

// The app's private support folder, its subfolders, and the runtime resources inside the
// app bundle: which runtime folder the backend starts from and which runtime ABI the
// installer manifest must name.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/common/environment.h"
#include "desktop/app/app_bundle.h"

namespace kestrane {

inline constexpr std::string_view SUPPORT_FOLDER_NAME = "Kestrane";
inline constexpr std::string_view EARLIER_SUPPORT_FOLDER_NAME = "Brindle";
inline constexpr std::array<std::string_view, 9> SUPPORT_SUBFOLDERS = {
    "Logs",      "chats",     "search-traces", "Runtime", "Models",
    "Downloads", "Manifests", "Diagnostics",   "Caches"};
inline constexpr std::string_view DESKTOP_LOG_NAME = "kestrane-desktop.log";

inline constexpr std::string_view DEFAULT_RUNTIME_FOLDER = "GemmaRuntime";
inline constexpr std::string_view MODERN_RUNTIME_FOLDER = "GemmaRuntimeModern";
inline constexpr int MODERN_RUNTIME_OS_MAJOR = 26;
inline constexpr std::string_view DEVELOPMENT_RUNTIME_ABI = "development-runtime-v1";

// ${XDG_DATA_HOME} when it is an absolute path, else <home>/.local/share.
std::filesystem::path userDataFolder(const Environment& env, const std::filesystem::path& home);

// <base>/Kestrane. When nothing is there and <base>/Brindle exists, that folder is renamed
// to the new name first; when the rename fails the old folder is the answer.
std::filesystem::path resolveSupportRoot(const std::filesystem::path& base);

// Creates the support folder and its nine subfolders, each set to 0700. Throws the first
// error (std::filesystem::filesystem_error); folders made before it stay.
void prepareSupportFolders(const std::filesystem::path& supportRoot);

std::filesystem::path desktopLogPath(const std::filesystem::path& supportRoot);
// The chat database the app's backend keeps, <support>/chats/gemma4_chats.sqlite.
std::filesystem::path chatDatabasePath(const std::filesystem::path& supportRoot);

// The bundle's "GemmaRuntime" folder.
std::filesystem::path defaultRuntimeRoot(const AppBundle& bundle);

// The modern runtime folder when the system is new enough and the folder is usable and
// matches its integrity record; otherwise `runtimeRoot`. Never throws.
std::filesystem::path chooseRuntimeRoot(const AppBundle& bundle,
                                        const std::filesystem::path& runtimeRoot, int osMajor);
bool modernRuntimeIsUsable(const std::filesystem::path& candidate,
                           const std::filesystem::path& resources);

// runtime-abi.txt trimmed when it is readable UTF-8 and not empty, else the app's own
// KESTRANE_RUNTIME_ABI (even empty), else DEVELOPMENT_RUNTIME_ABI. Never throws.
std::string resolveRuntimeABI(const AppBundle& bundle, const Environment& env);

}  // namespace kestrane
