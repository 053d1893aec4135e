#pragma once

// The app bundle's layout, kept as it is on every platform so that path rules read the
// same: Kestrane.app/Contents/{Info.plist, MacOS/Kestrane, Resources/{GemmaRuntime/,
// installer-manifest.json, runtime-abi.txt, Legal/THIRD_PARTY_NOTICES.txt, icon}}.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrane {

struct AppBundle {
  std::filesystem::path url;  // .../Kestrane.app

  std::filesystem::path contents() const { return url / "Contents"; }
  std::filesystem::path infoPlist() const { return contents() / "Info.plist"; }
  std::filesystem::path resources() const { return contents() / "Resources"; }
  std::filesystem::path macOSFolder() const { return contents() / "MacOS"; }
  std::filesystem::path resource(const std::string& name) const { return resources() / name; }
};

// The bundle of an executable at Contents/MacOS/<name>: the path without those three
// components. An executable outside that layout is its own folder's bundle.
AppBundle bundleOfExecutable(const std::filesystem::path& executable);
// The bundle of the running program (/proc/self/exe). Throws std::system_error.
AppBundle mainBundle();

// The app's icon among the bundle's resources.
inline constexpr const char* ICON_RESOURCE = "Kestrane.svg";

inline constexpr std::uintmax_t MAX_INFO_PLIST_BYTES = 1048576;

// The property list's entries that are strings, and how many entries it has in all.
struct InfoPlist {
  std::size_t entryCount = 0;
  std::map<std::string, std::string> strings;

  std::optional<std::string> string(const std::string& key) const;
};

// Reads a property list in any format (XML, binary) with libplist. No value when the file
// is not a regular file (links are not followed), is empty or larger than `maxBytes`, cannot
// be read or parsed, or is not a dictionary. Never throws.
std::optional<InfoPlist> readInfoPlist(const std::filesystem::path& file,
                                       std::uintmax_t maxBytes = MAX_INFO_PLIST_BYTES);

// The bundle's short version string, or "0.0.0" when it has none.
std::string appShortVersion(const AppBundle& bundle);

}  // namespace kestrane
