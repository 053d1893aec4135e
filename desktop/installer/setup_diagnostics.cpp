/*
 * Turns a failed setup attempt into a JSON record on disk and finds the most recent record again.
 * recordFailure gathers sizes, the error and the manifest's identity, then hands the record to
 * saveRecord, which encodes it once and writes the same bytes as an event file and as the latest
 * record before old events are pruned. Each write goes through a temporary file, a sync and a
 * rename, so a reader meets the old content or the complete new one. loadLatestRecord goes the
 * other way: a bounded read, a strict decode and, if that fails, the events in name order. What
 * one call leaves for the next is held on disk, not in the store object.
 */
#include "desktop/installer/setup_diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/strict_json.h"
#include "desktop/platform/random_uuid.h"

namespace kestrane {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr const char* UNSAFE_FOLDER = "The setup diagnostics folder is not a safe local directory.";

// Messages passed in end with an open "(errno ", which the number closes, as in "(errno 13).".
// Taking the number as a parameter fixes it before the string building can change errno.
[[noreturn]] void failWithErrno(const char* message, int error) {
  throw KSInstallerError::fileSystem(std::string(message) + std::to_string(error) + ").");
}

bool isWhiteSpaceOrNewline(char32_t cp) { return is_space(cp) || is_line_break(cp); }

// Both ends move inward, so text made of white space alone ends with begin equal to end and gives
// an empty string.
std::string trimWhiteSpace(const std::u32string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isWhiteSpaceOrNewline(text[begin])) ++begin;
  while (end > begin && isWhiteSpaceOrNewline(text[end - 1])) --end;
  return to_utf8(std::u32string_view(text).substr(begin, end - begin));
}

void ensurePrivateDirectory(const fs::path& folder) {
  struct stat st {};
  // lstat looks at a link itself, so even a dangling one counts as present and goes to the
  // isRealItem check instead of to create_directories.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!isRealItem(folder, RealItemKind::folder))
      throw KSInstallerError::fileSystem(UNSAFE_FOLDER);
  } else {
    fs::create_directories(folder);
  }
  // Replaces the whole mode with 0700, so a folder that already existed with wider access is
  // narrowed as well.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // This is the one check a newly created folder gets, and a second one for a folder that was
  // already there.
  if (!isRealItem(folder, RealItemKind::folder)) throw KSInstallerError::fileSystem(UNSAFE_FOLDER);
}

// The fsync of a file covers its content but not its name; syncing the folder is what makes a
// rename in it last through a crash.
void syncDiagnosticsFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    failWithErrno("Could not open the setup diagnostics folder for syncing (errno ", errno);
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the error of fsync is kept first.
    const int error = errno;
    ::close(fd);
    failWithErrno("Could not sync setup diagnostics (errno ", error);
  }
  ::close(fd);
}

void writePrivateFile(std::string_view bytes, const fs::path& target) {
  const fs::path folder = target.parent_path();
  // The temporary file sits beside its target because rename cannot cross file systems. Its
  // leading dot keeps eventNamesNewestFirst from listing one that a crash left behind.
  const fs::path temporary =
      folder / ("." + target.filename().string() + "." + randomUUIDString() + ".tmp");
  // A planted file or link at the temporary name is never written through.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failWithErrno("Could not create the private setup diagnostics file (errno ", errno);
  // These flags tell the handler what is left to undo. Closing a descriptor twice could hit one
  // that another thread has just been given, and after the rename there is no temporary name to
  // remove.
  bool closed = false, renamed = false;
  try {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        failWithErrno("Could not save private setup diagnostics (errno ", errno);
      }
      // write may take fewer bytes than it was offered, so the next pass goes on from the new
      // offset.
      done += static_cast<size_t>(wrote);
    }
    // The mode given to open is reduced by the umask, while fchmod sets exactly 0600. The sync has
    // to come before the rename, or a crash could leave the final name on incomplete content.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
      failWithErrno("Could not save private setup diagnostics (errno ", errno);
    }
    ::close(fd);
    closed = true;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      failWithErrno("Could not activate setup diagnostics (errno ", errno);
    }
    renamed = true;
    // A failure here still reaches the caller as an exception, although the new file already
    // stands under its final name.
    syncDiagnosticsFolder(folder);
  } catch (...) {
    if (!closed) ::close(fd);
    if (!renamed) ::unlink(temporary.c_str());
    throw;
  }
}

// A missing, linked, irregular, unreadable or oversized file all give no value, so callers can
// simply move on to the next candidate.
std::optional<std::string> readRecordFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // The extra byte detects oversize without relying on the reported file size: 131072 bytes still
  // pass, while a buffer filled to 131073 is refused.
  std::string bytes(MAX_DIAGNOSTIC_RECORD_BYTES + 1, '\0');
  size_t have = 0;
  bool ok = true;
  struct stat st {};
  // Asked of the open descriptor, so the answer concerns the very file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) ok = false;
  while (ok && have < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero means the end of the file and keeps what was read; a negative result discards it.
      ok = got == 0;
      break;
    }
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  if (!ok || have > static_cast<size_t>(MAX_DIAGNOSTIC_RECORD_BYTES)) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

// Names of the events folder's "setup-*.json" entries, newest first (the timestamp leads).
std::vector<std::string> eventNamesNewestFirst(const fs::path& events, bool& listed) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(events, ec);
  // False only when the folder cannot be opened. An error later in the walk ends it with the names
  // found so far.
  listed = !ec;
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !name.starts_with("setup-") || !name.ends_with(".json")) continue;
    names.push_back(name);
  }
  // Sorting through reverse iterators leaves the vector in descending order. Names alone decide;
  // file times play no part.
  std::sort(names.rbegin(), names.rend());
  return names;
}

std::int64_t clampToZero(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

}  // namespace

std::string sanitizedDiagnosticText(std::string_view text, size_t limit) {
  const std::u32string input = to_u32(sanitize_utf8(text));
  std::u32string out;
  bool previousWasSpace = false;
  for (char32_t cp : input) {
    // The limit counts scalars, not bytes, and applies before the final trim, so the result can be
    // shorter: "ab  cd" with limit 3 collects "ab " and returns "ab".
    if (out.size() >= limit) break;
    // Replaced before the white space test, so a control character and the blanks around it shrink
    // together: "a", tab, blank, "b" becomes "a b".
    if (is_control_or_format(cp) || cp == 0x2028 || cp == 0x2029) cp = U' ';
    if (isWhiteSpaceOrNewline(cp)) {
      if (!previousWasSpace) out.push_back(U' ');
      previousWasSpace = true;
    } else {
      out.push_back(cp);
      previousWasSpace = false;
    }
  }
  return trimWhiteSpace(out);
}

// The member names must stay in step with decodeDiagnosticRecord, which rejects a record that
// lacks one of them.
std::string encodeDiagnosticRecord(const KSSetupDiagnosticRecord& r) {
  Json partials = Json::array();
  for (const KSSetupDiagnosticPayload& p : r.partialDownloads) {
    partials.push_back(Json{{"role", p.role},
                            {"id", p.id},
                            {"partial_bytes", p.partialBytes},
                            {"expected_bytes", p.expectedBytes}});
  }
  const Json document{{"schema_version", r.schemaVersion},
                      {"timestamp", r.timestamp},
                      {"stage", r.stage},
                      {"app_version", r.appVersion},
                      {"app_build", r.appBuild},
                      {"bundle_identifier", r.bundleIdentifier},
                      {"manifest_id", r.manifestID},
                      {"manifest_sha256", r.manifestSHA256},
                      {"model_set_id", r.modelSetID},
                      {"runtime_abi", r.runtimeABI},
                      {"error_kind", r.errorKind},
                      {"error_message", r.errorMessage},
                      {"required_memory_bytes", r.requiredMemoryBytes},
                      {"available_memory_bytes", r.availableMemoryBytes},
                      {"required_disk_bytes", r.requiredDiskBytes},
                      {"available_disk_bytes", r.availableDiskBytes},
                      {"partial_downloads", partials}};
  JsonDumpOptions options;
  options.indent = 2;
  // Sorting makes the order of the initializer above irrelevant: "app_build" comes first in the
  // file.
  options.sort_keys = true;
  options.ensure_ascii = false;
  options.key_separator = " : ";
  return json_dumps(document, options) + "\n";
}

KSSetupDiagnosticRecord decodeDiagnosticRecord(std::string_view bytes) {
  const Json document = parseStrictJson(bytes);
  StrictObjectReader reader(document, "");
  KSSetupDiagnosticRecord r;
  r.schemaVersion = reader.integer("schema_version");
  r.timestamp = reader.text("timestamp");
  r.stage = reader.text("stage");
  r.appVersion = reader.text("app_version");
  r.appBuild = reader.text("app_build");
  r.bundleIdentifier = reader.text("bundle_identifier");
  r.manifestID = reader.text("manifest_id");
  r.manifestSHA256 = reader.text("manifest_sha256");
  r.modelSetID = reader.text("model_set_id");
  r.runtimeABI = reader.text("runtime_abi");
  r.errorKind = reader.text("error_kind");
  r.errorMessage = reader.text("error_message");
  r.requiredMemoryBytes = reader.integer("required_memory_bytes");
  r.availableMemoryBytes = reader.integer("available_memory_bytes");
  r.requiredDiskBytes = reader.integer("required_disk_bytes");
  r.availableDiskBytes = reader.integer("available_disk_bytes");
  const Json& partials = reader.array("partial_downloads");
  for (size_t i = 0; i < partials.size(); ++i) {
    // The element path goes into error texts, so a role of the wrong type in the first entry is
    // reported at "partial_downloads[0].role".
    StrictObjectReader entry(partials[i], StrictObjectReader::element("partial_downloads", i));
    r.partialDownloads.push_back({entry.text("role"), entry.text("id"),
                                  entry.integer("partial_bytes"), entry.integer("expected_bytes")});
  }
  return r;
}

std::int64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot tell, which becomes the 0 for unknown.
  if (pages <= 0 || pageSize <= 0) return 0;
  // Dividing keeps the test itself from overflowing. For example, 4194304 pages of 4096 bytes pass
  // it and give 17179869184.
  if (pages > INT64_MAX_VALUE / pageSize) return INT64_MAX_VALUE;
  return static_cast<std::int64_t>(pages) * pageSize;
}

// Members are initialized in the order the class declares them, so both paths are built before
// supportRoot is moved from; declaring supportRoot_ first would leave them built on a moved-from
// path. The clock is not owned and must outlive the store.
KSSetupDiagnosticsStore::KSSetupDiagnosticsStore(fs::path supportRoot, const Clock* clock,
                                                 std::function<std::int64_t()> memoryBytes)
    : latestURL_(supportRoot / "Diagnostics" / "setup-latest.json"),
      eventsURL_(supportRoot / "Diagnostics" / "Setup Events"),
      supportRoot_(std::move(supportRoot)),
      clock_(clock),
      memoryBytes_(memoryBytes ? std::move(memoryBytes) : physicalMemoryBytes) {}

// Measures first, lets the error's own figures override the measurements, then clamps and saves.
// If saving throws, the caller gets that exception and no record.
KSSetupDiagnosticRecord KSSetupDiagnosticsStore::recordFailure(
    const std::exception& error, std::string_view stage, const KSLoadedManifest& loaded,
    std::string_view appVersion, std::string_view appBuild,
    std::string_view bundleIdentifier) const {
  const KSInstallerManifest& manifest = loaded.manifest;
  KSSetupDiagnosticRecord r;
  const fs::path partials = supportRoot_ / "Downloads" / ".payloads-v1";
  const bool partialsReal = isRealItem(partials, RealItemKind::folder);
  std::int64_t downloaded = 0;
  for (const KSModelPayload& payload : manifest.payloads) {
    std::int64_t bytes = 0;
    if (partialsReal) {
      // An overgrown partial file counts only up to its archive size: 120 bytes found for a
      // 100-byte archive count as 100. The inner max keeps the upper bound from dropping below 0,
      // which std::clamp does not allow.
      bytes = std::clamp<std::int64_t>(regularFileSize(partials / partialDownloadName(payload)), 0,
                                       std::max<std::int64_t>(payload.archiveSizeBytes, 0));
    }
    // On overflow the builtin has already stored the wrapped sum, so it is replaced by the largest
    // value.
    if (__builtin_add_overflow(downloaded, bytes, &downloaded)) downloaded = INT64_MAX_VALUE;
    r.partialDownloads.push_back({payload.role, payload.id, bytes, payload.archiveSizeBytes});
  }
  r.availableMemoryBytes = memoryBytes_();
  r.availableDiskBytes = availableDiskBytes(supportRoot_);
  std::int64_t required = 0;
  // Bytes already downloaded lower the space still needed: a minimum of 10 GB with 4 GB present
  // leaves 6 GB. Having more than the minimum gives a negative number, raised to 0 below.
  if (__builtin_sub_overflow(manifest.minimumFreeSpaceBytes, downloaded, &required)) required = 0;
  r.requiredDiskBytes = std::max<std::int64_t>(required, 0);
  r.requiredMemoryBytes = manifest.minimumMemoryBytes;
  // The pointer form of dynamic_cast gives null for other exceptions, which are then recorded as
  // "unexpected".
  const auto* installerError = dynamic_cast<const KSInstallerError*>(&error);
  if (installerError && installerError->kind() == KSInstallerError::Kind::insufficientMemory) {
    r.requiredMemoryBytes = installerError->required();
    r.availableMemoryBytes = installerError->available();
  } else if (installerError && installerError->kind() == KSInstallerError::Kind::insufficientDisk) {
    r.requiredDiskBytes = installerError->required();
    r.availableDiskBytes = installerError->available();
  }
  r.errorKind = installerError ? installerError->diagnosticKind() : "unexpected";
  r.errorMessage = sanitizedDiagnosticText(error.what(), 4096);
  const Clock& clock = clock_ ? *clock_ : current_clock();
  r.timestamp = utc_iso_timestamp_ms(clock.now());
  r.stage = sanitizedDiagnosticText(stage, 128);
  r.appVersion = sanitizedDiagnosticText(appVersion, 64);
  r.appBuild = sanitizedDiagnosticText(appBuild, 64);
  r.bundleIdentifier = sanitizedDiagnosticText(bundleIdentifier, 256);
  r.manifestID = manifest.manifestID;
  r.manifestSHA256 = loaded.sha256;
  r.modelSetID = manifest.modelSetID;
  r.runtimeABI = manifest.runtimeABI;
  // Runs after the overrides, so that negative figures taken from the error or the manifest are
  // raised to 0 too.
  for (std::int64_t* count : {&r.requiredMemoryBytes, &r.availableMemoryBytes, &r.requiredDiskBytes,
                              &r.availableDiskBytes}) {
    *count = clampToZero(*count);
  }
  r.schemaVersion = 1;
  saveRecord(r);
  return r;
}

void KSSetupDiagnosticsStore::saveRecord(const KSSetupDiagnosticRecord& record) const {
  ensurePrivateDirectory(latestURL_.parent_path());
  ensurePrivateDirectory(eventsURL_);
  const std::string bytes = encodeDiagnosticRecord(record);
  // Colons in the timestamp become hyphens, and the UUID keeps two failures with the same
  // timestamp in separate files.
  const std::string eventName =
      "setup-" + replace_all(record.timestamp, ":", "-") + "-" + randomUUIDString() + ".json";
  // With the event written first, a failure on the latest file still leaves this attempt on disk.
  // Pruning comes last so that the new event is counted.
  writePrivateFile(bytes, eventsURL_ / eventName);
  writePrivateFile(bytes, latestURL_);
  pruneSetupEvents();
}

void KSSetupDiagnosticsStore::pruneSetupEvents() const {
  bool listed = false;
  const std::vector<std::string> names = eventNamesNewestFirst(eventsURL_, listed);
  size_t kept = 0;
  for (const std::string& name : names) {
    const fs::path file = eventsURL_ / name;
    // Entries that are not regular files neither use up one of the 20 places nor get deleted.
    if (!isRealItem(file, RealItemKind::regularFile)) continue;
    if (kept < SETUP_EVENTS_KEPT) {
      ++kept;
      continue;
    }
    ::unlink(file.c_str());
  }
}

std::optional<KSSetupDiagnosticRecord> KSSetupDiagnosticsStore::loadLatestRecord() const {
  try {
    if (std::optional<std::string> bytes = readRecordFile(latestURL_)) {
      // Content that does not decode leads on to the events, whereas an exception of another type
      // ends the search with no value through the outer handler.
      try {
        return decodeDiagnosticRecord(*bytes);
      } catch (const JsonDecodingError&) {
      }
    }
    bool listed = false;
    for (const std::string& name : eventNamesNewestFirst(eventsURL_, listed)) {
      const std::optional<std::string> bytes = readRecordFile(eventsURL_ / name);
      if (!bytes) continue;
      try {
        return decodeDiagnosticRecord(*bytes);
      } catch (const JsonDecodingError&) {
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace kestrane
