/*
 * Compares the files of one runtime folder with a JSON record of their sizes and SHA-256 digests
 * and answers yes only when everything agrees. The folder and the record are opened first, then
 * the record's shape is checked in full, and only then is a runtime file read. Files are opened
 * relative to the folder descriptor already held, so renaming the folder in between does not
 * change which folder is examined.
 */
#include "desktop/app/runtime_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "backend/common/json.h"
#include "backend/common/sha256.h"
#include "desktop/platform/digest.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on every return path. A negative value stands for a failed
// open and is left alone; copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `relative` below the directory `dirFd` one component at a time, never following a
// link; the last component must be a regular file (or a folder when `folder`).
int openBeneath(int dirFd, const fs::path& relative, bool folder) {
  // Works on a duplicate, so the caller keeps dirFd while each step of the walk closes the
  // descriptor before it.
  int current = ::dup(dirFd);
  if (current < 0) return -1;
  auto parts = std::vector<fs::path>(relative.begin(), relative.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Components before the last must be folders whatever the caller asked for. For
    // "web/index.html", "web" is opened with O_DIRECTORY and "index.html" without it. O_NOFOLLOW
    // covers only the final name of one openat call, which is why the path is not opened in a
    // single call.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | ((last && !folder) ? 0 : O_DIRECTORY);
    const int next = ::openat(current, parts[i].c_str(), flags);
    ::close(current);
    if (next < 0) return -1;
    current = next;
  }
  // Without O_DIRECTORY the last open also accepts things that are not regular files, so the type
  // is read from the open descriptor.
  struct stat st {};
  if (::fstat(current, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    ::close(current);
    return -1;
  }
  return current;
}

int openPath(const fs::path& absolute, bool folder) {
  Fd root(::open("/", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (root.get() < 0) return -1;
  return openBeneath(root.get(), absolute.relative_path(), folder);
}

// Succeeds only when the file holds exactly `size` bytes: an early end gives no value, and so does
// one more byte after the expected end, as when the file grew after fstat.
std::optional<std::string> readWhole(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  ssize_t n;
  do n = ::read(fd, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n != 0) return std::nullopt;
  return bytes;
}

// Reads from the descriptor's current position, so it must be freshly opened. Stopping once the
// total passes expectedSize bounds the work on a file that keeps growing, and the final comparison
// catches one that became shorter.
std::optional<std::string> digestOfOpenFile(int fd, std::int64_t expectedSize) {
  Sha256 hasher;
  std::string chunk(APP_DIGEST_CHUNK_BYTES, '\0');
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += n;
    if (total > expectedSize) return std::nullopt;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  if (total != expectedSize) return std::nullopt;
  return hexDigest(hasher.finish());
}

// A JSON integer that is not a Boolean or a float, fits 64 signed bits and is not negative.
std::optional<std::int64_t> strictNonNegativeInteger(const Json& value) {
  // The JSON library keeps unsigned and signed integers apart, so both are handled. 1.0 and true
  // match neither branch and give no value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Equal counts plus the presence of every wanted key rule out extra keys, provided `keys` has no
// repeats.
bool hasExactKeys(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

}  // namespace

bool verifyAcceleratedRuntime(const fs::path& candidate, const std::optional<fs::path>& resources) {
  try {
    if (!resources) return false;
    const fs::path expected = (*resources / "GemmaRuntimeModern").lexically_normal();
    fs::path given = candidate.lexically_normal();
    // A trailing "/" survives lexically_normal and would make the same folder compare unequal, so
    // it is dropped from both sides.
    if (given.has_filename() == false) given = given.parent_path();
    fs::path wanted = expected;
    if (!wanted.has_filename()) wanted = wanted.parent_path();
    // The comparison is textual. A relative path must be refused because openPath would take it
    // from "/".
    if (given != wanted || !given.is_absolute()) return false;

    Fd folder(openPath(given, /*folder=*/true));
    if (folder.get() < 0) return false;

    Fd record(openPath(resources->lexically_normal() / RUNTIME_INTEGRITY_RECORD, false));
    if (record.get() < 0) return false;
    struct stat st {};
    if (::fstat(record.get(), &st) != 0 || st.st_size < 1 ||
        static_cast<std::uintmax_t>(st.st_size) > MAX_INTEGRITY_RECORD_BYTES) {
      return false;
    }
    auto bytes = readWhole(record.get(), static_cast<std::size_t>(st.st_size));
    if (!bytes) return false;

    JsonReadOptions options;
    options.want_error_text = false;
    JsonParse parsed = json_loads(*bytes, options);
    if (!parsed.ok || !hasExactKeys(parsed.value, {"schema_version", "runtime_directory", "files"}))
      return false;
    const Json& top = parsed.value;
    if (strictNonNegativeInteger(top["schema_version"]) != std::optional<std::int64_t>(1))
      return false;
    if (!top["runtime_directory"].is_string() ||
        top["runtime_directory"].get<std::string>() != "GemmaRuntimeModern")
      return false;
    const Json& files = top["files"];
    // Four entries, each with a known name and none repeated, can only be the four expected files,
    // so recorded.at below finds each one.
    if (!files.is_array() || files.size() != ACCELERATED_RUNTIME_FILES.size()) return false;

    std::map<std::string, std::pair<std::int64_t, std::string>> recorded;
    for (const Json& entry : files) {
      if (!hasExactKeys(entry, {"path", "size", "sha256"})) return false;
      if (!entry["path"].is_string()) return false;
      const std::string path = entry["path"].get<std::string>();
      bool known = false;
      for (auto name : ACCELERATED_RUNTIME_FILES) known = known || name == path;
      if (!known || recorded.count(path)) return false;
      auto size = strictNonNegativeInteger(entry["size"]);
      if (!size || *size < 1) return false;
      if (!entry["sha256"].is_string()) return false;
      const std::string digest = entry["sha256"].get<std::string>();
      if (digest.size() != 64 || !isLowercaseHex(digest)) return false;
      recorded[path] = {*size, digest};
    }
    if (recorded.size() != ACCELERATED_RUNTIME_FILES.size()) return false;

    for (auto name : ACCELERATED_RUNTIME_FILES) {
      const auto& [size, digest] = recorded.at(std::string(name));
      Fd file(openBeneath(folder.get(), fs::path(name), /*folder=*/false));
      if (file.get() < 0) return false;
      struct stat fileStat {};
      if (::fstat(file.get(), &fileStat) != 0 || fileStat.st_size != size) return false;
      // The descriptor is hashed, so the bytes checked are the bytes of the file whose size
      // was just compared.
      auto actual = digestOfOpenFile(file.get(), size);
      if (!actual || *actual != digest) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrane
