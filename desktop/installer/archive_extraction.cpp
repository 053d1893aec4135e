/*
 * Turns a downloaded model payload into files in a folder, either by running unzip or, for a
 * download that needs no unpacking, by hard-linking it into place. extractArchive first has
 * inspectArchive list the names and compare them with the manifest, and only then unpacks and
 * looks at what reached the disk. Both runs go through HelperRun, which registers the process with
 * the InstallerState and finishes it when the scope ends. The refusals made here are thrown as
 * invalidArchive errors carrying the payload's id.
 */
#include "desktop/installer/archive_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/unicode_normalize.h"
#include "backend/common/utf8.h"
#include "desktop/installer/helper_supervisor.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"

namespace kestrane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PAYLOAD_PREFIX = "payload/";
constexpr std::string_view NAME_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

// unzip reads its options from these variables; an inherited UNZIP=-l (or a ZIPINFO
// setting) would change what it does.
std::vector<std::string> unzipEnvironment(bool listing) {
  std::vector<std::string> environment{"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin",
                                       "UNZIP=", "UNZIPOPT="};
  // The listing run uses -Z, which puts unzip into zipinfo mode, and that mode reads its own pair
  // of variables.
  if (listing) environment.insert(environment.end(), {"ZIPINFO=", "ZIPINFOOPT="});
  return environment;
}

// A started helper, finished on every way out.
class HelperRun {
 public:
  HelperRun(InstallerState& state, const KSModelPayload& payload,
            std::vector<std::string> arguments, bool listing, int setupLock)
      : state_(state) {
    PipeEnds liveness = makeLivenessPipe();
    PipeEnds output = makeCloexecPipe();
    // The descriptor numbers are taken with get() while the pipes are still whole: make_shared
    // receives them by reference, and they move only when the helper is constructed.
    helper_ = std::make_shared<KSInstallerHelperProcess>(
        supervisedHelperLaunch(std::string(UNZIP_PROGRAM.path), arguments,
                               unzipEnvironment(listing), liveness.readEnd.get(), setupLock,
                               output.writeEnd.get()),
        std::move(liveness), std::move(output));
    try {
      state_.startHelper(helper_);
    } catch (const KSInstallerError&) {
      throw;
    } catch (const std::exception& error) {
      throw KSInstallerError::invalidArchive(payload.id, error.what());
    }
  }
  ~HelperRun() { finish(); }
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  KSInstallerHelperProcess& helper() { return *helper_; }
  // May be called early and again by the destructor; the flag keeps a completed finish from being
  // repeated.
  void finish() {
    if (!finished_) state_.finishHelper(helper_);
    finished_ = true;
  }

 private:
  InstallerState& state_;
  std::shared_ptr<KSInstallerHelperProcess> helper_;
  bool finished_ = false;
};

// Payloads are flat, so a name with "/" is refused, including a subfolder entry such as
// "payload/sub/". The permitted characters are all ASCII, so 255 code points are also 255 bytes.
bool isAcceptableEntryName(const std::string& name) {
  return isSafeRelativePath(name) && name.find('/') == std::string::npos &&
         cp_length(name) <= 255 && name.find_first_not_of(NAME_CHARACTERS) == std::string::npos;
}

void checkEntries(const std::string& listing, const KSModelPayload& payload) {
  auto refuse = [&](const char* reason) {
    throw KSInstallerError::invalidArchive(payload.id, reason);
  };
  std::vector<std::string> entries;
  for (std::string& line : split(listing, "\n")) {
    if (!line.empty()) entries.push_back(std::move(line));
  }
  // The count includes the "payload/" folder line itself, if the archive has one.
  if (entries.empty() || entries.size() > MAX_ARCHIVE_ENTRIES) {
    refuse("archive has an invalid number of entries");
  }
  // `accepted` keeps the exact spelling for the comparison with the manifest, while `folded` only
  // finds clashes: "Model.gguf" and "model.gguf" are refused as duplicates.
  std::set<std::string> accepted;
  std::set<std::string> folded;
  for (const std::string& entry : entries) {
    if (entry == PAYLOAD_PREFIX) continue;
    if (entry.rfind(PAYLOAD_PREFIX, 0) != 0) {
      refuse("archive contains files outside its payload directory");
    }
    std::string name = entry.substr(PAYLOAD_PREFIX.size());
    if (!isAcceptableEntryName(name)) refuse("archive contains an unsafe file name");
    // Letter case alone never tells two files apart.
    if (!folded.insert(ascii_lower(nfc(name))).second) {
      refuse("archive contains duplicate file names");
    }
    accepted.insert(name);
  }
  if (accepted.empty()) refuse("archive payload is empty");
  std::set<std::string> promised;
  for (const KSInstalledFile& file : payload.installedFiles) promised.insert(file.path);
  // Sets are compared, so a missing file is refused just like an extra one, and the order in the
  // archive does not matter.
  if (accepted != promised) refuse("archive file inventory does not match the manifest");
}

}  // namespace

bool isGgufPayload(const KSModelPayload& payload) {
  return payload.archiveFormat && *payload.archiveFormat == "gguf";
}

// Reads the listing to its end before waiting for the process; waiting first could hang once the
// pipe was full and unzip blocked on writing.
void inspectArchive(InstallerState& state, const fs::path& archive, const KSModelPayload& payload,
                    int setupLock) {
  HelperRun run(state, payload, {"-Z1", archive.string()}, true, setupLock);
  KSInstallerHelperProcess& helper = run.helper();
  std::string listing;
  for (;;) {
    char chunk[65536];
    ssize_t n = ::read(helper.outputRead.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before finish(), whose own system calls could overwrite errno.
      std::string description = std::strerror(errno);
      run.finish();
      throw KSInstallerError::invalidArchive(payload.id, description);
    }
    if (n == 0) break;
    state.checkpoint();
    // Tested before appending, so the collected listing never grows past the limit. The throw
    // leaves through ~HelperRun, which finishes the helper still running.
    if (listing.size() + static_cast<size_t>(n) > MAX_ARCHIVE_LISTING_BYTES) {
      throw KSInstallerError::invalidArchive(payload.id, "archive file list is unexpectedly large");
    }
    listing.append(chunk, static_cast<size_t>(n));
  }
  int status = helper.process->wait();
  // Comes before the status test, so an error thrown by the checkpoint is reported in place of a
  // bad exit status.
  state.checkpoint();
  if (status != 0) throw KSInstallerError::invalidArchive(payload.id, sanitize_utf8(listing));
  checkEntries(sanitize_utf8(listing), payload);
}

void extractArchive(InstallerState& state, const fs::path& archive, const KSModelPayload& payload,
                    const fs::path& destination, int setupLock) {
  inspectArchive(state, archive, payload, setupLock);
  // -o overwrites without asking; otherwise unzip would prompt about an existing file and wait for
  // an answer.
  HelperRun run(state, payload, {"-q", "-o", archive.string(), "-d", destination.string()}, false,
                setupLock);
  KSInstallerHelperProcess& helper = run.helper();
  auto refuse = [&](const std::string& reason) {
    throw KSInstallerError::invalidArchive(payload.id, reason);
  };
  int status = 0;
  try {
    // unzip's output is drained while it runs, so a talkative archive never stalls it.
    while (!helper.waitDraining(std::chrono::hours(1))) {
    }
    status = helper.process->wait();
    // Picks up what was still in the pipe at exit. The output serves only as the reason for a
    // failure, so a successful run skips this.
    if (status != 0) helper.output += readToEnd(helper.outputRead.get());
  } catch (const std::system_error& error) {
    refuse(error.what());
  }
  state.checkpoint();
  if (status != 0) refuse(sanitize_utf8(helper.output));

  std::vector<fs::path> items;
  std::error_code ec;
  for (fs::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    items.push_back(it->path());
  }
  // The listing checked names only, so the result on disk is checked as well. A destination that
  // already held something else is refused here too.
  if (items.size() != 1 || items[0].filename() != "payload") {
    refuse("archive must contain one payload directory");
  }
  // symlink_status looks at the entry itself, so a link named "payload" is not taken for the
  // folder it points to.
  fs::file_status root = fs::symlink_status(items[0]);  // throws when unreadable
  if (root.type() != fs::file_type::directory) refuse("archive payload root is unsafe");
  fs::recursive_directory_iterator it(items[0], fs::directory_options::skip_permission_denied, ec);
  if (ec) refuse("could not inspect extracted files");
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::file_type type = fs::symlink_status(it->path()).type();
    // A zip entry with an ordinary name can still unpack as a symbolic link, which the check of
    // names cannot tell.
    if (type != fs::file_type::directory && type != fs::file_type::regular) {
      refuse("archive contains an unsupported file at " + it->path().string());
    }
  }
  run.finish();
}

// Does not check the bytes itself, so the caller must have verified the download. The staging
// folder must already exist, since only one level is created. An existing payload folder is
// accepted, but an existing target file makes linkat fail.
void placeVerifiedDownload(const fs::path& download, const KSModelPayload& payload,
                           const fs::path& stagingFolder) {
  fs::path folder = stagingFolder / payload.directoryName;
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) throw KSInstallerError::invalidArchive(payload.id, ec.message());
  // Same volume, so the link is instant and the saved download stays for a later run.
  fs::path target = folder / payload.installedFiles.at(0).path;
  if (::linkat(AT_FDCWD, download.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
    throw KSInstallerError::invalidArchive(payload.id, std::strerror(errno));
  }
}

}  // namespace kestrane
