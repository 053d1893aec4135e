/*
 * Finds the application bundle around an executable and reads its property list, chiefly to report
 * the version. The running program's path leads to a bundle by directory names alone. The property
 * list is read whole within a size limit, parsed with libplist and reduced to its string entries,
 * so lookups need no parser objects. An unreadable or malformed list comes back as an empty
 * optional, which the version lookup turns into a fallback.
 */
#include "desktop/app/app_bundle.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace kestrane {

namespace fs = std::filesystem;

// Compares path names without touching the disk: /opt/Demo.app/Contents/MacOS/demo gives
// /opt/Demo.app, while /opt/demo/demo lacks that layout and gives its own folder, /opt/demo.
AppBundle bundleOfExecutable(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
    return AppBundle{contents.parent_path()};
  }
  return AppBundle{macos};
}

AppBundle mainBundle() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::system_error(error, "/proc/self/exe");
  return bundleOfExecutable(exe);
}

std::optional<std::string> InfoPlist::string(const std::string& key) const {
  auto it = strings.find(key);
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

std::optional<InfoPlist> readInfoPlist(const fs::path& file, std::uintmax_t maxBytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  // The checks use the open descriptor, so they concern the very file that is read. They also
  // bound the buffer: a size equal to maxBytes passes, an empty file does not.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::uintmax_t>(st.st_size) <= maxBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // An interrupted read is retried and a short one continues; an early end leaves got below
      // the size, and the file is refused.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == bytes.size();
  }
  ::close(fd);
  if (!ok) return std::nullopt;

  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // Frees the whole tree on every return from here on.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  InfoPlist info;
  // Counts entries of every type, so it can exceed the number of strings kept: five entries with
  // two strings give 5.
  info.entryCount = plist_dict_get_size(root);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    // A null key marks the end of the dictionary. Key and text are copies to be freed here, while
    // value still belongs to the tree.
    if (!key) break;
    std::string name(key);
    std::free(key);
    if (value && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text) {
        info.strings.emplace(std::move(name), text);
        std::free(text);
      }
    }
  }
  std::free(it);
  return info;
}

std::string appShortVersion(const AppBundle& bundle) {
  auto info = readInfoPlist(bundle.infoPlist());
  if (info) {
    if (auto version = info->string("CFBundleShortVersionString")) return *version;
  }
  return "0.0.0";
}

}  // namespace kestrane
