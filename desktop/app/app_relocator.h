#pragma once

// Copying the running app into the per-user Applications folder (~/.local/lib/kestrane):
// a verified copy is made under a temporary name beside the destination and published with
// a rename that never replaces anything; the screens the relocation prompt shows; and
// opening the verified copy as a new instance.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
  KSAppRelocationError(Kind kind, std::string message);
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  std::string description_;
};

using CopyItem = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

// A recursive copy that keeps links as links. Throws std::filesystem::filesystem_error.
void defaultCopyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

struct KSAppRelocator {
  std::filesystem::path sourceURL;
  std::filesystem::path destinationURL;
  KSApplicationBundleValidator validator;
  CopyItem copyItem = defaultCopyItem;

  // The verified destination; throws KSAppRelocationError. A valid copy already there is
  // returned uncopied; anything else there is never touched.
  std::filesystem::path relocate() const;
};

inline constexpr const char* RELOCATION_TITLE = "Move Kestrane to Applications";
inline constexpr const char* MANUAL_MOVE_TITLE = "Move Kestrane in Your File Manager";
inline constexpr const char* MANUAL_MOVE_SUFFIX =
    " No existing app was overwritten. Drag Kestrane into Applications in your file manager, "
    "then open the Applications copy.";
inline constexpr const char* UNSIGNED_REASON =
    "This copy of Kestrane could not verify its code signature, so it will not move or launch "
    "another app automatically.";
inline constexpr const char* NO_VERIFICATION_REASON =
    "Kestrane could not prepare its verification step.";
inline constexpr const char* COPY_CHANGED_REASON =
    "The Applications copy changed before it could be opened. Kestrane did not launch it.";

// The prompt for what is at the Applications destination now.
MessageScreen relocationPromptScreen(const KSApplicationCopyStatus& status);
// The fallback screen asking the user to move the app by hand.
MessageScreen manualMoveScreen(const std::string& reason);
MessageScreen relocationProgressScreen();
// The reason shown when opening the copy failed.
std::string openFailureReason(const std::optional<std::string>& error);

// Writes <folder>/kestrane.desktop for the app copy, unless an entry is already there (a
// temporary file renamed without replacing). Returns false on any failure; never throws.
bool writeDesktopLauncher(const std::filesystem::path& folder, const std::filesystem::path& bundle);

// Starts the app folder's executable as a new session, detached from this process.
OpenedApplication openApplicationInstance(const std::filesystem::path& bundle);

// True when `pid` is another process than `ownPid` whose executable lies inside `bundle`
// (standardised and link-resolved).
bool isInstanceOfBundle(pid_t pid, pid_t ownPid, const std::filesystem::path& bundle);

}  // namespace kestrane
