#pragma once

// Where the running app lives, and whether an app folder is a complete, authentic copy of
// this app. Only the class `elsewhere` starts setup and the backend; from the other places
// the app offers to copy itself into the per-user Applications folder.

#include <filesystem>
#include <optional>
#include <string>

#include "backend/common/environment.h"
#include "desktop/app/shell_interfaces.h"

namespace kestrane {

enum class AppLocation { translocated, diskImage, downloads, elsewhere };

const char* appLocationName(AppLocation location);

// What the system knows of the volume that holds the app. A read-only flag that could not
// be read stays unknown; unknown ejectable and removable flags count as false.
struct VolumeFacts {
  std::optional<std::filesystem::path> volume;  // its mount point
  std::optional<bool> readOnly;
  bool ejectable = false;
  bool removable = false;
};

// Pure: `app` and `downloads` are already absolute, standardised and link-resolved. A
// folder contains the app when its path components are a prefix of the app's.
AppLocation classifyAppLocation(const std::filesystem::path& app,
                                const std::optional<std::filesystem::path>& downloads,
                                const VolumeFacts& facts);

// The volume of an absolute path from /proc/self/mountinfo (the longest mount point that
// contains it), read-only from statvfs, removable (and so ejectable) from the whole disk's
// /sys/dev/block entry. Never throws.
VolumeFacts volumeFactsOf(const std::filesystem::path& path);

// The path made absolute, "." and ".." removed and links resolved as far as it exists.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// The user's download folder (the XDG one, else ~/Downloads); none when it names the home
// folder itself, as xdg-user-dirs does for folders the user does not use.
std::optional<std::filesystem::path> userDownloadsFolder(const std::filesystem::path& home);

// classifyAppLocation over the resolved bundle and download folder and the volume's facts.
AppLocation classifyRunningAppLocation(const std::filesystem::path& bundle,
                                       const std::optional<std::filesystem::path>& downloads);

struct KSApplicationCopyStatus {
  enum class Kind { valid, invalid, missing };
  Kind kind = Kind::missing;
  std::filesystem::path url;
  std::string reason;

  static KSApplicationCopyStatus valid(std::filesystem::path url) {
    return {Kind::valid, std::move(url), {}};
  }
  static KSApplicationCopyStatus invalid(std::filesystem::path url, std::string reason) {
    return {Kind::invalid, std::move(url), std::move(reason)};
  }
  static KSApplicationCopyStatus missing() { return {}; }
  bool operator==(const KSApplicationCopyStatus&) const = default;
};

inline constexpr const char* COPY_NOT_INSPECTABLE =
    "The system could not inspect this Kestrane.app.";
inline constexpr const char* COPY_NOT_APP_FOLDER = "This Kestrane.app is not a regular app folder.";
inline constexpr const char* COPY_NOT_KESTRANE =
    "This Kestrane.app is incomplete or is not Kestrane.";
inline constexpr const char* COPY_NO_EXECUTABLE =
    "This Kestrane.app is missing its Kestrane executable.";
inline constexpr const char* COPY_NOT_AUTHENTIC =
    "The files of this Kestrane.app differ from those of the running Kestrane.";

struct KSApplicationBundleValidator {
  std::string expectedBundleIdentifier;
  SignatureValidator signatureValidator;

  // Never throws; changes nothing. File checks run before the signature check.
  KSApplicationCopyStatus copyStatus(const std::filesystem::path& folder) const;
};

// A validator for the running app's own requirement; none when the running app cannot
// check itself.
std::optional<KSApplicationBundleValidator> makeRunningAppBundleValidator(
    const std::string& bundleIdentifier, CodeSigning& codeSigning);

}  // namespace kestrane
