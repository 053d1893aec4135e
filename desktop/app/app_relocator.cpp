/*
 * Moves an app bundle into a per-user folder and supplies what surrounds the move: its screens, a
 * desktop launcher and the start of the new copy. relocate() drives it: it checks the source and
 * the destination, copies to a hidden sibling of the destination, checks that, renames it into
 * place and checks once more. TemporaryItem owns the sibling until the rename, so an exception on
 * the way triggers its removal. Failures travel as KSAppRelocationError, which holds a technical
 * text and one for the screen. The launcher and start functions turn exceptions into return values
 * instead.
 */
#include "desktop/app/app_relocator.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/app/app_bundle.h"
#include "desktop/installer/installer_files.h"
#include "desktop/platform/child_process.h"
#include "desktop/platform/random_uuid.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Builds the text behind what(). The two invalid kinds fall to the default and return the message
// alone, because relocate() gives them whole sentences that need neither a prefix nor the place.
std::string describe(KSAppRelocationError::Kind kind, const std::string& message,
                     const std::string& place) {
  using Kind = KSAppRelocationError::Kind;
  switch (kind) {
    case Kind::copyFailed:
      return "Kestrane could not be copied to " + place + ": " + message;
    case Kind::verificationFailed:
      return "The copied app could not be verified: " + message;
    case Kind::publishFailed:
      return "Kestrane could not finish moving to " + place + ": " + message;
    default:
      return message;
  }
}

// Why the system refused a copy, in words; empty when the error says nothing a user can act on.
std::string copyCause(std::error_code cause) {
  if (cause == std::errc::not_a_directory) return ", because it is not a folder";
  if (cause == std::errc::read_only_file_system) return ", because that folder is read-only";
  if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted)
    return ", because the system denied access";
  // std::errc has no name for an exceeded disk quota, so that case is matched by its errno number
  // and worded like a full disk.
  if (cause == std::errc::no_space_on_device || cause.value() == EDQUOT)
    return ", because there is not enough free space there";
  return "";
}

// Builds the text for the screen. A failed copy or publish leaves the raw message out, since
// what() carries it; the other kinds reuse describe(). A full disk and the place
// ~/.local/lib/kestrane give: Kestrane could not copy itself to ~/.local/lib/kestrane, because
// there is not enough free space there.
std::string summarize(KSAppRelocationError::Kind kind, const std::string& message,
                      const std::string& place, std::error_code cause) {
  using Kind = KSAppRelocationError::Kind;
  switch (kind) {
    case Kind::copyFailed:
      return "Kestrane could not copy itself to " + place + copyCause(cause) + ".";
    case Kind::publishFailed:
      return "Kestrane could not finish moving to " + place + ".";
    default:
      return describe(kind, message, place);
  }
}

// A file GIO could not copy: its message, and the system's error behind it when GIO names
// one the user can act on.
class FileCopyError : public std::runtime_error {
 public:
  FileCopyError(const std::string& message, std::error_code cause)
      : std::runtime_error(message), cause_(cause) {}
  std::error_code cause() const { return cause_; }

 private:
  std::error_code cause_;
};

// A GError code has meaning only within its domain, so an error from another domain yields an
// empty code, as an unlisted one does. copyCause() then adds nothing and the sentence ends after
// the place.
std::error_code gioCause(const GError* error) {
  if (!error || error->domain != G_IO_ERROR) return {};
  switch (error->code) {
    case G_IO_ERROR_NO_SPACE:
      return std::make_error_code(std::errc::no_space_on_device);
    case G_IO_ERROR_READ_ONLY:
      return std::make_error_code(std::errc::read_only_file_system);
    case G_IO_ERROR_PERMISSION_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    default:
      return {};
  }
}

// Removes the temporary copy on every failure until it has been published. Its folders may
// already carry the read-only modes of the source, which would keep their contents in.
class TemporaryItem {
 public:
  explicit TemporaryItem(fs::path path) : path_(std::move(path)) {}
  ~TemporaryItem() {
    if (!armed_) return;
    std::error_code ignored;
    // The status is read without following a link, so modes change only when the path itself is a
    // folder. The calls take an error code because this destructor can run while an exception
    // unwinds, and a second one would end the program.
    if (fs::is_directory(fs::symlink_status(path_, ignored))) {
      // The top folder gets its access back first; without it the iterator might not be able to
      // open the folder at all.
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
      for (auto it = fs::recursive_directory_iterator(path_, ignored);
           it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // A folder gets its access when the walk reaches it, before the increment descends into
        // it. Links are passed over, because permissions() would follow them and change a folder
        // outside the copy.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
      }
    }
    fs::remove_all(path_, ignored);
  }
  void keep() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// A desktop-entry string value: backslashes and control characters in the format's escapes.
std::string entryValue(const std::string& text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

// The Exec line that starts `path`. GLib (2.74) lists and starts an entry only when the first
// word of Exec names a program, and it looks that word up before it turns %% into %, so a
// path holding % would name none. The shell always exists and runs its $0 as given (env
// would take a path with = for a variable). The path is one argument in double quotes, which
// keep every reserved character (space, ', ;, and so on) literal, with the four that stay
// special inside them escaped and each % doubled (a single one starts a field code). The
// whole is then a string value of its own.
std::string execLine(const std::string& path) {
  // The two layers of escaping add up. For the path /a$b the line ends in "/a\$b" here, and
  // entryValue() turns that into "/a\\$b". A backslash in the path becomes two here and four in
  // the file.
  std::string line = R"(/bin/sh -c "exec \"\$0\"" ")";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') line.push_back('\\');
    line.push_back(c);
    if (c == '%') line.push_back('%');
  }
  line.push_back('"');
  return entryValue(line);
}

}  // namespace

// Members are initialised in the order the class declares them, so message_ is filled before the
// two texts that read it. They must use message_, as the parameter has been moved from by then.
KSAppRelocationError::KSAppRelocationError(Kind kind, std::string message, const std::string& place,
                                           std::error_code cause)
    : kind_(kind),
      message_(std::move(message)),
      description_(describe(kind_, message_, place)),
      summary_(summarize(kind_, message_, place, cause)) {}

void defaultCopyItem(const fs::path& source, const fs::path& destination) {
  // GIO copies each file and says why one failed ("No space left on device"), where the
  // standard library reports every failed write as an input/output error.
  auto copyFile = [](const fs::path& from, const fs::path& to) {
    GFile* in = g_file_new_for_path(from.c_str());
    GFile* out = g_file_new_for_path(to.c_str());
    GError* error = nullptr;
    // Without an overwrite flag this fails when the target already exists, so two source entries
    // cannot silently end up as one file.
    const bool copied = g_file_copy(
        in, out, GFileCopyFlags(G_FILE_COPY_NOFOLLOW_SYMLINKS | G_FILE_COPY_ALL_METADATA), nullptr,
        nullptr, nullptr, &error);
    g_object_unref(in);
    g_object_unref(out);
    if (!copied) {
      // Both values are taken before g_clear_error frees the message they come from.
      const std::string message = error ? error->message : "The copy failed";
      const std::error_code cause = gioCause(error);
      g_clear_error(&error);
      throw FileCopyError(message, cause);
    }
  };
  // A bundle on read-only media has read-only folders: each folder of the copy stays
  // writable by its owner until its contents are in, then takes the source folder's mode.
  std::vector<std::pair<fs::path, fs::perms>> folders;
  // Folders are recorded as they are made, parents before children, and the reverse walk at the
  // end relies on that: Kestrane.app, Contents, MacOS get their modes back as MacOS, Contents,
  // Kestrane.app.
  auto makeFolder = [&](const fs::path& from, const fs::path& to) {
    fs::create_directory(to);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
    folders.emplace_back(to, fs::symlink_status(from).permissions());
  };
  // The iterator yields what is inside the source but not the source itself, so the top folder is
  // made separately, before anything is put in it.
  makeFolder(source, destination);
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator();
       ++it) {
    // With the source /m/Kestrane.app, the entry /m/Kestrane.app/Contents/MacOS becomes
    // Contents/MacOS below the destination.
    const fs::path to = destination / it->path().lexically_relative(source);
    // Links must be tested first: is_directory() follows them, so a link to a folder would
    // otherwise become an empty real folder, as the iterator does not descend into links.
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), to);
    } else if (it->is_directory()) {
      makeFolder(it->path(), to);
    } else {
      copyFile(it->path(), to);
    }
  }
  // Deepest first, so no folder loses its owner's access before those inside it are set.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    fs::permissions(folder->first, folder->second, fs::perm_options::replace);
  }
}

// The order keeps unchecked files away from the final path: a copy appears there only after it has
// passed the validator under its temporary name.
fs::path KSAppRelocator::relocate() const {
  using Kind = KSAppRelocationError::Kind;
  using Status = KSApplicationCopyStatus::Kind;
  const auto source = validator.copyStatus(sourceURL);
  if (source.kind == Status::missing)
    throw KSAppRelocationError(Kind::invalidSource, "The running Kestrane app could not be found.",
                               place);
  if (source.kind == Status::invalid)
    throw KSAppRelocationError(Kind::invalidSource, source.reason, place);

  const auto existing = validator.copyStatus(destinationURL);
  // Calling relocate() again after a successful move ends here and copies nothing.
  if (existing.kind == Status::valid) return existing.url;
  if (existing.kind == Status::invalid)
    throw KSAppRelocationError(Kind::invalidDestination, existing.reason, place);

  const fs::path parent = destinationURL.parent_path();
  struct stat st {};
  // lstat does not follow links, so a link standing where the folder belongs is refused too. The
  // folder is not created here; the caller must have made it. The cause passed along makes
  // summary() say that the place is not a folder.
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw KSAppRelocationError(Kind::copyFailed, "The folder is unavailable.", place,
                               std::make_error_code(std::errc::not_a_directory));

  // A rename cannot cross file systems, so the copy is made in the destination's own folder. The
  // random part keeps two runs at the same time from writing into one another's copy.
  const fs::path temporary = parent / (".Kestrane-install-" + randomUUIDString() + ".app");
  // Set up before the copying starts, so that a copy that stops halfway is removed as well.
  TemporaryItem cleanup(temporary);
  try {
    copyItem(sourceURL, temporary);
  } catch (const std::system_error& error) {
    // filesystem_error is a system_error, so failures of the standard library arrive here with
    // their code. FileCopyError brings its own code, and other exceptions from copyItem are
    // reported without a cause.
    throw KSAppRelocationError(Kind::copyFailed, error.what(), place, error.code());
  } catch (const FileCopyError& error) {
    throw KSAppRelocationError(Kind::copyFailed, error.what(), place, error.cause());
  } catch (const std::exception& error) {
    throw KSAppRelocationError(Kind::copyFailed, error.what(), place);
  }
  if (validator.copyStatus(temporary).kind != Status::valid) {
    throw KSAppRelocationError(
        Kind::verificationFailed,
        "The temporary copy was incomplete or its files differed from the running Kestrane.",
        place);
  }
  try {
    // Time has passed since the destination was found missing. If an item has appeared there
    // meanwhile, this rename fails instead of replacing it, and the temporary copy is removed.
    renameItemNoReplace(temporary, destinationURL);
  } catch (const std::system_error& error) {
    throw KSAppRelocationError(
        Kind::publishFailed,
        "System error " + std::to_string(error.code().value()) + ". No existing app was replaced.",
        place);
  }
  // The temporary name no longer exists after the rename. If the last check below fails, the
  // published copy stays where it is and the caller gets the exception.
  cleanup.keep();
  // Syncing the folder writes the rename itself to disk. This is best effort: a folder that cannot
  // be opened or synced does not fail the move.
  const int folder = ::open(parent.c_str(), O_RDONLY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  const auto published = validator.copyStatus(destinationURL);
  if (published.kind != Status::valid) {
    throw KSAppRelocationError(Kind::verificationFailed,
                               "The installed copy did not pass final verification.", place);
  }
  return published.url;
}

// With the home /home/u, /home/u/.local/lib/kestrane becomes ~/.local/lib/kestrane, while /opt/k
// has the relative path ../../opt/k and is returned in full, as is the home folder itself. The
// test for an empty path must come before the look at its first component.
std::string placeName(const fs::path& folder, const fs::path& home) {
  const fs::path inside = folder.lexically_relative(home);
  if (home.empty() || inside.empty() || *inside.begin() == ".." || inside == ".")
    return folder.string();
  return (fs::path("~") / inside).string();
}

// The status picks the message and the default button; Quit follows in each case. An invalid
// status puts its reason in the middle of the message, so the reason must be a whole sentence with
// its own full stop, as the COPY_ texts are.
MessageScreen relocationPromptScreen(const KSApplicationCopyStatus& status,
                                     const std::string& place) {
  MessageScreen screen;
  screen.title = "Move Kestrane to " + place;
  ScreenButton first;
  first.isDefault = true;
  switch (status.kind) {
    case KSApplicationCopyStatus::Kind::missing:
      screen.message = "Kestrane needs to run from " + place +
                       " before it can finish setup. It can copy itself there now and check "
                       "every copied file; no existing app will be replaced.";
      first.title = "Move to " + place + " and Open";
      first.action = ScreenAction::moveToApplicationsAndOpen;
      break;
    case KSApplicationCopyStatus::Kind::valid:
      screen.message = "A checked Kestrane copy is already in " + place +
                       ". Open that copy to continue setup or use the existing installation.";
      first.title = "Open the Copy in " + place;
      first.action = ScreenAction::openApplicationsCopy;
      break;
    case KSApplicationCopyStatus::Kind::invalid:
      screen.message = "An item named Kestrane.app is already in " + place +
                       ", but it is not safe to open or replace automatically. " + status.reason +
                       " Show that item in your file manager, remove or rename it if "
                       "appropriate, then try again.";
      first.title = "Show Problem in File Manager";
      first.action = ScreenAction::revealInvalidApplicationsCopyAndQuit;
      break;
  }
  screen.buttons = {first, ScreenButton{"Quit", ScreenAction::quit, false}};
  return screen;
}

// The reason opens the message and must be a complete sentence too. The details button is added
// only when there is text to show, and ahead of Quit, which stays last.
MessageScreen manualMoveScreen(const std::string& reason, const std::string& place,
                               const std::string& details) {
  MessageScreen screen{
      MANUAL_MOVE_TITLE,
      reason + " No existing app was overwritten. Move Kestrane.app into " + place +
          " in your file manager, then open that copy.",
      {ScreenButton{"Show Kestrane in File Manager",
                    ScreenAction::showCurrentAppInFileManagerAndQuit, true},
       ScreenButton{"Open " + place, ScreenAction::showApplicationsFolderAndQuit, false}},
      details};
  if (!details.empty()) screen.buttons.push_back({"Details...", ScreenAction::showDetails, false});
  screen.buttons.push_back({"Quit", ScreenAction::quit, false});
  return screen;
}

// Shares its reveal action with the prompt for an invalid copy, so whatever handles that action
// must cope with a file above the destination as well as an item at it.
MessageScreen fileInTheWayScreen(const std::string& item, const std::string& place) {
  return MessageScreen{
      "Move Kestrane to " + place,
      "Kestrane needs to run from " + place + ", but " + item +
          " is a file, not a folder. Kestrane did not touch it. Show that file in your file "
          "manager, remove or rename it if appropriate, then try again.",
      {ScreenButton{"Show Problem in File Manager",
                    ScreenAction::revealInvalidApplicationsCopyAndQuit, true},
       ScreenButton{"Quit", ScreenAction::quit, false}}};
}

std::optional<fs::path> fileInTheWay(const fs::path& destination) {
  // The nearest folder above the destination that exists decides; whatever stands there
  // instead of a folder is in the way.
  for (fs::path item = destination.parent_path(); !item.empty(); item = item.parent_path()) {
    struct stat st {};
    if (::stat(item.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return item;
    }
    // Any other error, such as denied access, does not tell what stands there, so no item is
    // blamed.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // The parent of the root is the root itself; without this stop the loop would not end.
    if (item == item.parent_path()) break;
  }
  return std::nullopt;
}

// The button list is empty, so the screen offers nothing to press during the copy.
MessageScreen relocationProgressScreen(const std::string& place) {
  return MessageScreen{"Moving Kestrane to " + place,
                       "Copying the app and checking every copied file. This normally takes "
                       "only a moment.",
                       {}};
}

std::string copyChangedReason(const std::string& place) {
  return "The copy in " + place + " changed before it could be opened. Kestrane did not launch it.";
}

// The error text stands between a colon and the added full stop, so it should come without one of
// its own.
std::string openFailureReason(const std::optional<std::string>& error) {
  return "The checked copy could not be opened at the expected location: " +
         error.value_or("The system did not start the requested app") + ".";
}

bool writeDesktopLauncher(const fs::path& folder, const fs::path& bundle) {
  try {
    fs::create_directories(folder);
    const fs::path entry = folder / "kestrane.desktop";
    // The link itself is looked at, so even a link that leads nowhere counts as an existing entry.
    // This check spares the work below; the rename guards against an entry that appears later.
    if (fs::exists(fs::symlink_status(entry))) return false;
    const AppBundle app{bundle};
    auto info = readInfoPlist(app.infoPlist());
    // An unreadable property list or a missing name falls back to Kestrane here, whereas
    // openApplicationInstance() refuses to start a copy that names no executable.
    const std::string executable =
        (app.macOSFolder() /
         (info ? info->string("CFBundleExecutable").value_or("Kestrane") : std::string("Kestrane")))
            .string();
    const fs::path temporary = folder / (".kestrane-" + randomUUIDString() + ".desktop");
    {
      std::ofstream out(temporary, std::ios::binary);
      out << "[Desktop Entry]\nType=Application\nName=Kestrane\n"
          << "Comment=Private chat assistant\n"
          << "Exec=" << execLine(executable) << "\n"
          << "Icon=" << entryValue(app.resource(ICON_RESOURCE).string()) << "\n"
          << "Terminal=false\nCategories=Utility;\n";
      // The stream buffers its output, so a full disk may show only at the flush; testing earlier
      // could publish a cut-off entry. The enclosing block closes the file before the rename.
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

// The result holds either the started process or an error text for openFailureReason(), so callers
// need no exception handling.
OpenedApplication openApplicationInstance(const fs::path& bundle,
                                          const std::vector<std::string>& arguments) {
  try {
    const AppBundle app{bundle};
    auto info = readInfoPlist(app.infoPlist());
    auto name = info ? info->string("CFBundleExecutable") : std::nullopt;
    if (!name) return {std::nullopt, std::string("The app copy names no executable")};
    ChildProcessLaunch launch;
    launch.executable = (app.macOSFolder() / *name).string();
    launch.arguments = arguments;
    // Starting at the root keeps the new instance from inheriting this process's working directory
    // and holding its file system busy.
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
  // The link cannot be read when the process has ended or belongs to another user; the answer is
  // then false.
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error) return false;
  const fs::path expected = resolvedPath(bundle);
  const fs::path actual = resolvedPath(exe);
  auto e = expected.begin();
  auto a = actual.begin();
  // Whole components are compared, not characters, so a program inside /a/Kestrane.app2 does not
  // count as lying in /a/Kestrane.app. The end of the shorter path is tested before it is read.
  for (; e != expected.end(); ++e, ++a) {
    if (a == actual.end() || *a != *e) return false;
  }
  return true;
}

}  // namespace kestrane
