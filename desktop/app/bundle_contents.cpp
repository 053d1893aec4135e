/*
 * Takes a snapshot of a bundle's entries, file digests and runtime state, and compares a copy with
 * it. The listing comes first, since the digest pass hashes just the regular files named there,
 * and the runtime checks come last. BundleContents::read and BundleContents::matches go through
 * the same three stages, one to fill the snapshot and the other to test against it. A stage
 * without a result ends the run with no value or with false.
 */
#include "desktop/app/bundle_contents.h"

#include <sys/stat.h>

#include "desktop/app/app_bundle.h"
#include "desktop/app/support_folders.h"
#include "desktop/platform/digest.h"
#include "desktop/platform/runtime_folder.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// True when the link at `relative` (inside `root`) with `target` stays inside the bundle,
// both by its text and by where it leads on disk now.
bool linkStaysInside(const fs::path& root, const fs::path& relative, const std::string& target) {
  const fs::path text(target);
  if (target.empty() || text.is_absolute()) return false;
  // The text is resolved against the link's own folder: at Contents/bin/tool, the target ../lib/x
  // gives Contents/lib/x, while ../../../x gives ../x and is refused.
  const fs::path lexical = (relative.parent_path() / text).lexically_normal();
  if (lexical.empty() || *lexical.begin() == "..") return false;
  std::error_code error;
  const fs::path resolvedRoot = fs::canonical(root, error);
  if (error) return false;
  // The text alone does not show where folders that are links lead, so the path is also resolved
  // on disk. weakly_canonical accepts a tail that does not exist, so a dangling link passes if its
  // place is inside.
  const fs::path resolved = fs::weakly_canonical(root / relative.parent_path() / text, error);
  if (error) return false;
  const fs::path inside = resolved.lexically_relative(resolvedRoot);
  return !inside.empty() && *inside.begin() != "..";
}

}  // namespace

std::optional<BundleListing> listBundle(const fs::path& bundle) {
  try {
    struct stat st {};
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    BundleListing listing;
    std::error_code error;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path relative = it->path().lexically_relative(bundle);
      if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
      BundleEntry entry;
      if (S_ISDIR(st.st_mode)) {
        entry.kind = BundleEntry::Kind::folder;
      } else if (S_ISREG(st.st_mode)) {
        entry.kind = BundleEntry::Kind::file;
        entry.size = static_cast<std::uintmax_t>(st.st_size);
        // A mode of 0755 gives 0111 and 0644 gives 0; differences in read or write bits are not
        // recorded.
        entry.executeBits = st.st_mode & 0111;
      } else if (S_ISLNK(st.st_mode)) {
        entry.kind = BundleEntry::Kind::link;
        entry.target = fs::read_symlink(it->path()).string();
        if (!linkStaysInside(bundle, relative, entry.target)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      listing.emplace(relative.string(), std::move(entry));
    }
    // A failed increment also ends the loop, so without this test a partly read bundle would pass
    // as a complete listing.
    if (error) return std::nullopt;
    return listing;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::map<std::string, std::string>> digestBundleFiles(const fs::path& bundle,
                                                                    const BundleListing& listing) {
  std::map<std::string, std::string> digests;
  for (const auto& [path, entry] : listing) {
    if (entry.kind != BundleEntry::Kind::file) continue;
    auto digest = sha256OfFile(bundle / path);
    if (!digest) return std::nullopt;
    digests.emplace(path, std::move(*digest));
  }
  return digests;
}

namespace {

// The runtime checks start-up makes: a usable default runtime, and the modern one's
// integrity record either verified or not.
std::optional<bool> runtimeChecks(const fs::path& bundle) {
  const AppBundle app{bundle};
  if (!isUsableRuntimeFolder(defaultRuntimeRoot(app))) return std::nullopt;
  return modernRuntimeIsUsable(app.resources() / MODERN_RUNTIME_FOLDER, app.resources());
}

}  // namespace

std::optional<BundleContents> BundleContents::read(const fs::path& bundle) {
  auto listing = listBundle(bundle);
  if (!listing) return std::nullopt;
  auto digests = digestBundleFiles(bundle, *listing);
  if (!digests) return std::nullopt;
  auto modern = runtimeChecks(bundle);
  if (!modern) return std::nullopt;
  return BundleContents{std::move(*listing), std::move(*digests), *modern};
}

bool BundleContents::matches(const fs::path& copy) const {
  auto copied = listBundle(copy);
  if (!copied || *copied != listing) return false;
  auto copiedDigests = digestBundleFiles(copy, *copied);
  if (!copiedDigests || *copiedDigests != digests) return false;
  // An unusable default runtime gives no value here, which never equals a stored true or false.
  return runtimeChecks(copy) == std::optional<bool>(modernRuntimeVerified);
}

std::optional<SignatureValidator> BundleContentsCheck::ownRequirementValidator() {
  auto contents = BundleContents::read(bundle_);
  if (!contents) return std::nullopt;
  // The validator shares ownership of the snapshot and holds nothing of this object, so it can
  // outlive the check, and later changes to the running bundle do not alter what it accepts.
  return SignatureValidator([own = std::make_shared<const BundleContents>(std::move(*contents))](
                                const fs::path& copy) { return own->matches(copy); });
}

}  // namespace kestrane
