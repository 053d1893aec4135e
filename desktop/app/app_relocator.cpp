#include "desktop/app/app_relocator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "desktop/app/app_bundle.h"
#include "desktop/installer/installer_files.h"
#include "desktop/platform/child_process.h"
#include "desktop/platform/random_uuid.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

std::string describe(KSAppRelocationError::Kind kind, const std::string& message) {
  using Kind = KSAppRelocationError::Kind;
  switch (kind) {
    case Kind::copyFailed:
      return "Kestrane could not be copied to Applications: " + message;
    case Kind::verificationFailed:
      return "The copied app could not be verified: " + message;
    case Kind::publishFailed:
      return "Kestrane could not finish moving to Applications: " + message;
    default:
      return message;
  }
}

// Removes the temporary copy on every failure until it has been published.
class TemporaryItem {
 public:
  explicit TemporaryItem(fs::path path) : path_(std::move(path)) {}
  ~TemporaryItem() {
    if (armed_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  void keep() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// A desktop-entry Exec argument: quoted, with the characters the format reserves escaped.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The value itself is a desktop-entry string, whose backslashes are escaped once more.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

}  // namespace

KSAppRelocationError::KSAppRelocationError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(describe(kind_, message_)) {}

void defaultCopyItem(const fs::path& source, const fs::path& destination) {
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

fs::path KSAppRelocator::relocate() const {
  using Kind = KSAppRelocationError::Kind;
  using Status = KSApplicationCopyStatus::Kind;
  const auto source = validator.copyStatus(sourceURL);
  if (source.kind == Status::missing)
    throw KSAppRelocationError(Kind::invalidSource, "The running Kestrane app could not be found.");
  if (source.kind == Status::invalid)
    throw KSAppRelocationError(Kind::invalidSource, source.reason);

  const auto existing = validator.copyStatus(destinationURL);
  if (existing.kind == Status::valid) return existing.url;
  if (existing.kind == Status::invalid)
    throw KSAppRelocationError(Kind::invalidDestination, existing.reason);

  const fs::path parent = destinationURL.parent_path();
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw KSAppRelocationError(Kind::copyFailed, "The Applications folder is unavailable.");

  const fs::path temporary = parent / (".Kestrane-install-" + randomUUIDString() + ".app");
  TemporaryItem cleanup(temporary);
  try {
    copyItem(sourceURL, temporary);
  } catch (const std::exception& error) {
    throw KSAppRelocationError(Kind::copyFailed, error.what());
  }
  if (validator.copyStatus(temporary).kind != Status::valid) {
    throw KSAppRelocationError(
        Kind::verificationFailed,
        "The temporary Applications copy was incomplete or had an invalid signature.");
  }
  try {
    renameItemNoReplace(temporary, destinationURL);
  } catch (const std::system_error& error) {
    throw KSAppRelocationError(
        Kind::publishFailed,
        "System error " + std::to_string(error.code().value()) + ". No existing app was replaced.");
  }
  cleanup.keep();
  const int folder = ::open(parent.c_str(), O_RDONLY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  const auto published = validator.copyStatus(destinationURL);
  if (published.kind != Status::valid) {
    throw KSAppRelocationError(Kind::verificationFailed,
                               "The installed Applications copy did not pass final verification.");
  }
  return published.url;
}

MessageScreen relocationPromptScreen(const KSApplicationCopyStatus& status) {
  MessageScreen screen;
  screen.title = RELOCATION_TITLE;
  ScreenButton first;
  first.isDefault = true;
  switch (status.kind) {
    case KSApplicationCopyStatus::Kind::missing:
      screen.message =
          "Kestrane needs to run from Applications before it can finish setup. It can securely "
          "copy and verify itself now; no existing app will be replaced.";
      first.title = "Move to Applications and Open";
      first.action = ScreenAction::moveToApplicationsAndOpen;
      break;
    case KSApplicationCopyStatus::Kind::valid:
      screen.message =
          "A verified Kestrane copy is already in Applications. Open that copy to continue setup "
          "or use the existing installation.";
      first.title = "Open Applications Copy";
      first.action = ScreenAction::openApplicationsCopy;
      break;
    case KSApplicationCopyStatus::Kind::invalid:
      screen.message =
          "An item named Kestrane.app is already in Applications, but it is not safe to open or "
          "replace automatically. " +
          status.reason +
          " Show that item in your file manager, remove or rename it if appropriate, then try "
          "again.";
      first.title = "Show Problem in File Manager";
      first.action = ScreenAction::revealInvalidApplicationsCopyAndQuit;
      break;
  }
  screen.buttons = {first, ScreenButton{"Quit", ScreenAction::quit, false}};
  return screen;
}

MessageScreen manualMoveScreen(const std::string& reason) {
  return MessageScreen{
      MANUAL_MOVE_TITLE,
      reason + MANUAL_MOVE_SUFFIX,
      {ScreenButton{"Show Kestrane in File Manager",
                    ScreenAction::showCurrentAppInFileManagerAndQuit, true},
       ScreenButton{"Open Applications", ScreenAction::showApplicationsFolderAndQuit, false},
       ScreenButton{"Quit", ScreenAction::quit, false}}};
}

MessageScreen relocationProgressScreen() {
  return MessageScreen{"Moving Kestrane to Applications",
                       "Copying and verifying the app. This normally takes only a moment.",
                       {}};
}

std::string openFailureReason(const std::optional<std::string>& error) {
  return "The verified Applications copy could not be opened at the expected location: " +
         error.value_or("The system did not start the requested app") + ".";
}

bool writeDesktopLauncher(const fs::path& folder, const fs::path& bundle) {
  try {
    fs::create_directories(folder);
    const fs::path entry = folder / "kestrane.desktop";
    if (fs::exists(fs::symlink_status(entry))) return false;
    const AppBundle app{bundle};
    auto info = readInfoPlist(app.infoPlist());
    const std::string executable =
        (app.macOSFolder() /
         (info ? info->string("CFBundleExecutable").value_or("Kestrane") : std::string("Kestrane")))
            .string();
    const fs::path temporary = folder / (".kestrane-" + randomUUIDString() + ".desktop");
    {
      std::ofstream out(temporary, std::ios::binary);
      out << "[Desktop Entry]\nType=Application\nName=Kestrane\n"
          << "Comment=Private chat assistant\n"
          << "Exec=" << execArgument(executable) << "\n"
          << "Icon=" << (app.resources() / "icon.png").string() << "\n"
          << "Terminal=false\nCategories=Utility;\n";
      out.flush();
      if (!out) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
      }
    }
    try {
      renameItemNoReplace(temporary, entry);
    } catch (const std::exception&) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

OpenedApplication openApplicationInstance(const fs::path& bundle) {
  try {
    const AppBundle app{bundle};
    auto info = readInfoPlist(app.infoPlist());
    auto name = info ? info->string("CFBundleExecutable") : std::nullopt;
    if (!name) return {std::nullopt, std::string("The app copy names no executable")};
    ChildProcessLaunch launch;
    launch.executable = (app.macOSFolder() / *name).string();
    launch.workingDirectory = std::string("/");
    launch.newSession = true;
    ChildProcess child(launch);
    return {child.detach(), std::nullopt};
  } catch (const std::exception& error) {
    return {std::nullopt, std::string(error.what())};
  }
}

bool isInstanceOfBundle(pid_t pid, pid_t ownPid, const fs::path& bundle) {
  if (pid == ownPid || pid <= 0) return false;
  std::error_code error;
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error) return false;
  const fs::path expected = resolvedPath(bundle);
  const fs::path actual = resolvedPath(exe);
  auto e = expected.begin();
  auto a = actual.begin();
  for (; e != expected.end(); ++e, ++a) {
    if (a == actual.end() || *a != *e) return false;
  }
  return true;
}

}  // namespace kestrane
