/*
 * Decides what kind of place the app runs from and whether a folder holds an acceptable copy of
 * it. For the place, paths are resolved, mount and device facts are read from /proc and /sys, and
 * the first matching rule wins. For a copy, the checks go from the folder through its property
 * list and executable to the signature, and the first failure gives the reason.
 */
#include "desktop/app/app_location.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "backend/common/text.h"
#include "desktop/app/app_bundle.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// A trailing slash yields an empty last part, which is dropped so that "/media/" and "/media"
// compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (!text.empty()) parts.push_back(text);
  }
  return parts;
}

// Whole components are compared, so "/media" contains "/media/usb" but not "/mediafiles"; a folder
// also contains itself. Links and ".." are not resolved here, so callers pass resolved paths.
bool contains(const fs::path& folder, const fs::path& item) {
  const auto outer = components(folder);
  const auto inner = components(item);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as octal.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For example "My\040Disk" becomes "My Disk", as octal 040 is 32, the blank. A backslash
        // without three octal digits after it is copied as it stands.
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// A missing or unreadable file fails the extraction and counts as false.
bool readFlag(const fs::path& file) {
  std::ifstream in(file);
  int value = 0;
  return in >> value && value == 1;
}

}  // namespace

const char* appLocationName(AppLocation location) {
  switch (location) {
    case AppLocation::translocated:
      return "translocated";
    case AppLocation::diskImage:
      return "diskImage";
    case AppLocation::downloads:
      return "downloads";
    case AppLocation::elsewhere:
      return "elsewhere";
  }
  return "elsewhere";
}

AppLocation classifyAppLocation(const fs::path& app, const std::optional<fs::path>& downloads,
                                const VolumeFacts& facts) {
  const auto parts = components(app);
  auto at = std::find(parts.begin(), parts.end(), "AppTranslocation");
  if (at != parts.end()) {
    // The search stops at `at`, so both names must come before AppTranslocation in the path, in
    // either order.
    const bool var = std::find(parts.begin(), at, "var") != at;
    const bool folders = std::find(parts.begin(), at, "folders") != at;
    if (var && folders) return AppLocation::translocated;
  }
  // Removable media are mounted below these folders.
  for (const char* media : {"/media", "/run/media"}) {
    // An unknown read-only state counts as read-only here, while the rule below needs it to be
    // known. A writable stick under /media is therefore not a disk image.
    if (contains(media, app) && facts.readOnly.value_or(true)) return AppLocation::diskImage;
  }
  // The root volume has an empty relative path and is left out, so a system with a read-only root
  // is not taken for a disk image.
  if (facts.volume && !facts.volume->relative_path().empty() && contains(*facts.volume, app) &&
      facts.readOnly == true && (facts.ejectable || facts.removable)) {
    return AppLocation::diskImage;
  }
  if (downloads && contains(*downloads, app)) return AppLocation::downloads;
  return AppLocation::elsewhere;
}

VolumeFacts volumeFactsOf(const fs::path& path) {
  VolumeFacts facts;
  try {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    std::size_t bestLength = 0;
    std::string bestDevice;
    bool found = false;
    while (std::getline(mountinfo, line)) {
      const auto fields = split_ws(line);
      if (fields.size() < 5) continue;
      const fs::path mountPoint = unescapeMountField(fields[4]);
      if (!contains(mountPoint, path)) continue;
      // The deepest mount point holding the path wins: for /media/usb/Kestrane.app, "/" has one
      // component and "/media/usb" has three.
      const std::size_t length = components(mountPoint).size();
      // Later lines are mounted on top of earlier ones at the same point.
      if (!found || length >= bestLength) {
        found = true;
        bestLength = length;
        facts.volume = mountPoint;
        bestDevice = fields[2];
      }
    }
    if (!found) return facts;
    struct statvfs vfs {};
    if (::statvfs(facts.volume->c_str(), &vfs) == 0) facts.readOnly = (vfs.f_flag & ST_RDONLY) != 0;
    // The third field is the device as major:minor, such as 8:1, and names a link in this folder.
    // A partition is made canonical first, because the link's own parent would be /sys/dev/block
    // and not the disk.
    const fs::path device = fs::path("/sys/dev/block") / bestDevice;
    std::error_code error;
    // A partition's own entry has no removable flag; its disk is the folder above it.
    const fs::path disk = fs::exists(device / "partition", error)
                              ? fs::canonical(device, error).parent_path()
                              : device;
    facts.removable = readFlag(disk / "removable");
    facts.ejectable = facts.removable;
  } catch (const std::exception&) {
  }
  // After an exception the facts gathered so far are still returned, and the rest keep their
  // defaults.
  return facts;
}

fs::path resolvedPath(const fs::path& path) {
  std::error_code error;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  // Accepts a path whose last parts do not exist yet; if resolving fails, the path is only tidied
  // as text.
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<fs::path> userDownloadsFolder(const fs::path& home) {
  const gchar* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path folder = special ? fs::path(special) : home / "Downloads";
  // A downloads folder equal to the home folder is dropped, since everything under home would
  // otherwise count as downloads.
  if (resolvedPath(folder) == resolvedPath(home)) return std::nullopt;
  return resolvedPath(folder);
}

AppLocation classifyRunningAppLocation(const fs::path& bundle,
                                       const std::optional<fs::path>& downloads) {
  const fs::path app = resolvedPath(bundle);
  std::optional<fs::path> resolvedDownloads;
  if (downloads) resolvedDownloads = resolvedPath(*downloads);
  return classifyAppLocation(app, resolvedDownloads, volumeFactsOf(app));
}

KSApplicationCopyStatus KSApplicationBundleValidator::copyStatus(const fs::path& folder) const {
  struct stat st {};
  // lstat does not follow links, so a link to a good copy is refused as not being a folder. Only
  // ENOENT means missing; a denied lookup, for example, makes the copy invalid.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return KSApplicationCopyStatus::missing();
    return KSApplicationCopyStatus::invalid(folder, COPY_NOT_INSPECTABLE);
  }
  if (!S_ISDIR(st.st_mode)) return KSApplicationCopyStatus::invalid(folder, COPY_NOT_APP_FOLDER);

  const AppBundle bundle{folder};
  auto info = readInfoPlist(bundle.infoPlist());
  if (!info || info->entryCount == 0) {
    return KSApplicationCopyStatus::invalid(folder, COPY_NOT_KESTRANE);
  }
  auto identifier = info->string("CFBundleIdentifier");
  auto executable = info->string("CFBundleExecutable");
  // The executable must be a plain file name, because a value such as "../x" would lead out of the
  // MacOS folder.
  if (!identifier || *identifier != expectedBundleIdentifier || !executable ||
      executable->empty() || *executable == "." || *executable == ".." ||
      executable->find('/') != std::string::npos) {
    return KSApplicationCopyStatus::invalid(folder, COPY_NOT_KESTRANE);
  }

  struct stat exe {};
  const fs::path program = bundle.macOSFolder() / *executable;
  if (::lstat(program.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
      (exe.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return KSApplicationCopyStatus::invalid(folder, COPY_NO_EXECUTABLE);
  }
  // Without a signature validator the copy is refused, not accepted unchecked.
  if (!signatureValidator || !signatureValidator(folder)) {
    return KSApplicationCopyStatus::invalid(folder, COPY_NOT_AUTHENTIC);
  }
  return KSApplicationCopyStatus::valid(folder);
}

std::optional<KSApplicationBundleValidator> makeRunningAppBundleValidator(
    const std::string& bundleIdentifier, CodeSigning& codeSigning) {
  auto signature = codeSigning.ownRequirementValidator();
  // No validator is made when the running app has no requirement to compare with, and the
  // relocation prompt then becomes the manual screen.
  if (!signature) return std::nullopt;
  return KSApplicationBundleValidator{bundleIdentifier, std::move(*signature)};
}

}  // namespace kestrane
