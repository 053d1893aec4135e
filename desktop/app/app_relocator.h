#pragma once

// Copying the running app into the per-user app folder (~/.local/lib/kestrane):
// a verified copy is made under a temporary name beside the destination and published with
// a rename that never replaces anything; the screens the relocation prompt shows; and
// opening the verified copy as a new instance.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/app/app_location.h"
#include "desktop/app/shell_interfaces.h"

namespace kestrane {

class KSAppRelocationError : public std::exception {
 public:
  enum class Kind {
    invalidSource,
    invalidDestination,
    copyFailed,
    verificationFailed,
    publishFailed
  };
  // `place`: the folder the app goes to, as the user reads it ("~/.local/lib/kestrane");
  // `cause`: the system's error behind a failed copy, when there was one.
  KSAppRelocationError(Kind kind, std::string message, const std::string& place,
                       std::error_code cause = {});
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The technical description, as the system reported it.
  const char* what() const noexcept override { return description_.c_str(); }
  // What went wrong in words, for the screen; what() goes to its details.
  const std::string& summary() const { return summary_; }

 private:
  Kind kind_;
  std::string message_;
  std::string description_;
  std::string summary_;
};

using CopyItem = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

// A recursive copy that keeps links as links and each entry's permissions. Throws
// std::filesystem::filesystem_error, or std::runtime_error naming why a file failed.
void defaultCopyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

struct KSAppRelocator {
  std::filesystem::path sourceURL;
  std::filesystem::path destinationURL;
  KSApplicationBundleValidator validator;
  CopyItem copyItem = defaultCopyItem;
  // The destination's folder as the user reads it, for the error texts.
  std::string place = destinationURL.parent_path().string();

  // The verified destination; throws KSAppRelocationError. A valid copy already there is
  // returned uncopied; anything else there is never touched.
  std::filesystem::path relocate() const;
};

inline constexpr const char* MANUAL_MOVE_TITLE = "Move Kestrane in Your File Manager";
inline constexpr const char* UNCHECKED_REASON =
    "This copy of Kestrane could not check its own files, so it will not move or launch "
    "another app automatically.";
inline constexpr const char* NO_VERIFICATION_REASON =
    "Kestrane could not prepare its verification step.";

// `folder` as the user reads it: below `home` it starts with "~".
std::string placeName(const std::filesystem::path& folder, const std::filesystem::path& home);

// The screens of the move into `place` (a placeName). The prompt is for what is at the
// destination now; the manual screen asks the user to move the app by hand, and offers
// `details` (the technical text) when there are any.
MessageScreen relocationPromptScreen(const KSApplicationCopyStatus& status,
                                     const std::string& place);
MessageScreen manualMoveScreen(const std::string& reason, const std::string& place,
                               const std::string& details = "");
// The prompt when `item` (a placeName), which is not a folder, lies where `place` or one of
// the folders holding it belongs.
MessageScreen fileInTheWayScreen(const std::string& item, const std::string& place);
// The item on the way to `destination` that is not a folder: the file (or link to one) that
// stands where `destination` or a folder above it belongs. None when the way is clear.
std::optional<std::filesystem::path> fileInTheWay(const std::filesystem::path& destination);
MessageScreen relocationProgressScreen(const std::string& place);
std::string copyChangedReason(const std::string& place);
// The reason shown when opening the copy failed.
std::string openFailureReason(const std::optional<std::string>& error);

// Writes <folder>/kestrane.desktop for the app copy, starting its executable and showing its
// icon, unless an entry is already there (a temporary file renamed without replacing).
// Returns false on any failure; never throws.
bool writeDesktopLauncher(const std::filesystem::path& folder, const std::filesystem::path& bundle);

// Starts the app folder's executable with `arguments` as a new session, with /dev/null for
// its standard streams, detached from this process (which neither waits for it nor ends it).
OpenedApplication openApplicationInstance(const std::filesystem::path& bundle,
                                          const std::vector<std::string>& arguments = {});

// True when `pid` is another process than `ownPid` whose executable lies inside `bundle`
// (standardised and link-resolved).
bool isInstanceOfBundle(pid_t pid, pid_t ownPid, const std::filesystem::path& bundle);

}  // namespace kestrane
