/*
 * Decides whether a decoded manifest may be used, throwing invalidManifest at the first rule it
 * breaks. validateManifest goes from the cheap manifest-wide fields to the payload roles, then
 * through each payload, and last to the disk space the totals imply. The order matters:
 * payloadMetadataIsValid proves that the URL parses before validatePayloadURL dereferences the
 * result, and the roles are settled before the drafter rules rely on them. Texts are mostly
 * compared through Unicode normalization, so two spellings of one name count as duplicates.
 */
#include "desktop/installer/manifest_validation.h"

#include <cstdint>
#include <set>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/unicode_normalize.h"
#include "backend/common/utf8.h"
#include "backend/core/model_files.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/url_rules.h"
#include "desktop/platform/digest.h"

namespace kestrane {
namespace {

[[noreturn]] void refuse(std::string message) {
  throw KSInstallerError::invalidManifest(std::move(message));
}

// Canonically equivalent texts compare equal.
bool same(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

// Upper-case digits are refused because digests are compared as plain text, where "AB" and "ab"
// would differ.
bool isDigest(std::string_view text) { return text.size() == 64 && isLowercaseHex(text); }

bool isNumberRun(std::string_view part) {
  if (part.empty()) return false;
  // Works on code points rather than bytes, since is_numeric judges whole characters.
  for (char32_t cp : to_u32(part)) {
    if (!is_numeric(cp)) return false;
  }
  return true;
}

// "1.2.3" passes; "1.2" and "1..3" do not.
bool isThreePartVersion(std::string_view text) {
  const std::vector<std::string> parts = split(text, ".");
  if (parts.size() != 3) return false;
  for (const std::string& part : parts) {
    if (!isNumberRun(part)) return false;
  }
  return true;
}

bool checkedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
  // On overflow the builtin still stores the wrapped value in out, so a caller must not use it
  // after false. Passing the same variable as a and out works because a is a copy.
  return !__builtin_add_overflow(a, b, &out);
}

// Both sets are shared by the payloads of one manifest and filled during the check, so running the
// same payload through twice would report it as a duplicate.
bool payloadMetadataIsValid(const KSModelPayload& payload, std::set<std::string>& idsSeen,
                            std::set<std::string>& directoriesSeen) {
  if (!isSafeIdentifier(payload.id) || !isSafeIdentifier(payload.revision) ||
      !isSafeIdentifier(payload.directoryName)) {
    return false;
  }
  // Counted in code points, so a source of 256 accented letters is accepted although it takes more
  // bytes.
  const size_t sourceLength = cp_length(payload.source);
  if (sourceLength < 1 || sourceLength > 256) return false;
  if (!idsSeen.insert(nfc(payload.id)).second) return false;
  if (!directoriesSeen.insert(nfc(payload.directoryName)).second) return false;
  if (!isDigest(payload.archiveSHA256)) return false;
  if (payload.archiveSizeBytes < 1 || payload.installedSizeBytes < 1) return false;
  if (payload.requiredFiles.empty()) return false;
  std::set<std::string> required;
  for (const std::string& file : payload.requiredFiles) {
    // Refuses a path with folders as well as a name listed twice.
    if (!isSafeFileName(file) || !required.insert(nfc(file)).second) return false;
  }
  if (payload.installedFiles.empty() || payload.installedFiles.size() > 512) return false;
  if (payload.archiveFormat && !same(*payload.archiveFormat, "zip")) {
    // A plain GGUF download: the one installed file is the downloaded archive itself.
    if (!same(*payload.archiveFormat, "gguf") || payload.installedFiles.size() != 1) return false;
    const KSInstalledFile& file = payload.installedFiles.front();
    // With nothing to unpack, the download and the installed file are the same bytes. All three
    // sizes must therefore agree, and so must both digests: a 500-byte archive needs a file size
    // of 500 and an installed size of 500.
    if (!has_gguf_extension(file.path) || file.sizeBytes != payload.archiveSizeBytes ||
        file.sizeBytes != payload.installedSizeBytes || file.sha256 != payload.archiveSHA256) {
      return false;
    }
  }
  // Only the ability to parse is settled here; the parts of the URL are judged in
  // validatePayloadURL.
  return parsePayloadURL(payload.url).has_value();
}

void validatePayloadURL(const KSModelPayload& payload) {
  // Dereferenced without a test, so payloadMetadataIsValid must have accepted this payload first.
  const ParsedPayloadURL url = *parsePayloadURL(payload.url);
  if (url.scheme.empty() || to_lower(url.scheme) != "https") refuse("payload URLs must use HTTPS");
  if (url.host.empty() || url.hasUser || url.hasPassword || url.hasFragment) {
    refuse("payload HTTPS URL is invalid");
  }
  const std::string lower = to_lower(payload.url);
  // The raw text is searched, so even a bare "?" with nothing after it is refused. The word checks
  // use the lower-case copy and so catch any capitalization.
  if (payload.url.find_first_of("?#") != std::string::npos ||
      !isAcceptableURLAuthority(payload.url) || contains(lower, PLACEHOLDER_HOST) ||
      contains(lower, "replace-with") || contains(lower, "placeholder") ||
      !isPublicHost(url.host)) {
    refuse("payload HTTPS URL is not a public immutable URL");
  }
}

void validateDrafterSettings(const KSModelPayload& payload) {
  if (same(payload.role, "drafter")) {
    // A drafter needs both settings, with a block size from 1 to 32. The pointer-like reads are
    // guarded by the presence tests to their left.
    if (!payload.draftKind || !same(*payload.draftKind, "mtp") || !payload.draftBlockSize ||
        *payload.draftBlockSize < 1 || *payload.draftBlockSize > 32) {
      refuse("drafter settings are invalid");
    }
  } else if (payload.draftKind || payload.draftBlockSize) {
    refuse("target payload must not contain drafter settings");
  }
}

void validateInstalledFiles(const KSModelPayload& payload) {
  std::set<std::string> pathsSeen;
  std::int64_t sum = 0;
  for (const KSInstalledFile& file : payload.installedFiles) {
    // A repeated path would count its size twice in the sum. A size of 0 is allowed, unlike for
    // the archive.
    if (!isSafeFileName(file.path) || !pathsSeen.insert(nfc(file.path)).second ||
        file.sizeBytes < 0 || !isDigest(file.sha256)) {
      refuse("invalid installed-file metadata for " + payload.id);
    }
    if (!checkedAdd(sum, file.sizeBytes, sum)) refuse("installed file sizes overflow Int64");
  }
  bool requiredPresent = true;
  for (const std::string& required : payload.requiredFiles) {
    // Once one required file is missing the flag stays false, and the refusal waits for the common
    // check below.
    requiredPresent = requiredPresent && pathsSeen.count(nfc(required)) > 0;
  }
  // The sizes must add up exactly: files of 100 and 20 bytes need an installed size of 120, and
  // 121 is refused.
  if (sum != payload.installedSizeBytes || !requiredPresent) {
    refuse("installed-file inventory does not match " + payload.id);
  }
}

}  // namespace

bool isSafeIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!(is_ascii_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  // The first character must be a letter or digit, which rules out ".", ".." and names such as
  // "-x" or ".x". The empty text has already returned, so front() has something to read.
  return is_ascii_alnum(text.front());
}

bool isDottedVersion(std::string_view text) {
  const std::vector<std::string> parts = split(text, ".");
  // Two parts are enough here, so "2.35" passes where isThreePartVersion would refuse it.
  if (parts.size() != 2 && parts.size() != 3) return false;
  for (const std::string& part : parts) {
    if (!isNumberRun(part)) return false;
  }
  return true;
}

const char* buildArchitecture() {
#if defined(__x86_64__)
  // Fixed when the program is built, so a manifest for another processor type fails the
  // architecture check.
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

void validateManifest(const KSInstallerManifest& manifest, const std::string& appVersion,
                      const std::string& expectedRuntimeABI) {
  if (manifest.schemaVersion != 2) refuse("unsupported schema");
  if (!same(manifest.authentication, "app-bundle-code-signature")) {
    refuse("unsupported authentication");
  }
  if (!same(manifest.appVersion, appVersion)) refuse("app version does not match");
  // The app version has already matched the running one; this also demands the three-part form of
  // both.
  if (!isThreePartVersion(manifest.appVersion) || !isDottedVersion(manifest.minimumMacOS) ||
      !isSafeIdentifier(manifest.runtimeABI) || !same(manifest.runtimeABI, expectedRuntimeABI)) {
    refuse("runtime ABI does not match");
  }
  if (!same(manifest.architecture, buildArchitecture()) ||
      !(same(manifest.channel, "beta") || same(manifest.channel, "stable"))) {
    refuse("unsupported platform or channel");
  }
  if (!isSafeIdentifier(manifest.manifestID) || !isSafeIdentifier(manifest.modelSetID) ||
      manifest.minimumMemoryBytes < 1 || manifest.minimumFreeSpaceBytes < 1 ||
      manifest.payloads.empty() || manifest.payloads.size() > 2) {
    refuse("invalid identifiers, sizes, or payload count");
  }
  int targets = 0, drafters = 0;
  for (const KSModelPayload& payload : manifest.payloads) {
    if (same(payload.role, "target")) {
      ++targets;
    } else if (same(payload.role, "drafter")) {
      ++drafters;
    } else {
      refuse("payload roles must be target and drafter");
    }
  }
  // With at most two payloads, this leaves a target alone or a target with one drafter. Two
  // targets or a lone drafter are refused.
  if (targets != 1 || drafters > 1) refuse("payload roles must be target and drafter");

  std::int64_t archiveTotal = 0, installedTotal = 0;
  std::set<std::string> idsSeen, directoriesSeen;
  for (const KSModelPayload& payload : manifest.payloads) {
    // Runs ahead of the three validators because they build on its results.
    if (!payloadMetadataIsValid(payload, idsSeen, directoriesSeen)) {
      refuse("invalid payload metadata for " + payload.id);
    }
    validatePayloadURL(payload);
    validateDrafterSettings(payload);
    validateInstalledFiles(payload);
    // Each step is checked, as sizes that fit one by one can still exceed 64 bits together.
    if (!checkedAdd(archiveTotal, payload.archiveSizeBytes, archiveTotal)) {
      refuse("payload sizes overflow Int64");
    }
    if (!checkedAdd(installedTotal, payload.installedSizeBytes, installedTotal)) {
      refuse("installed sizes overflow Int64");
    }
  }
  std::int64_t needed = 0;
  // Archives and installed files are both counted, as if they were on disk together. Archives of 3
  // and 1 GB with installed sizes of 4 and 1 GB need 9 GB, so a stated minimum of 9 GB passes and
  // 8 GB is refused.
  if (!checkedAdd(archiveTotal, installedTotal, needed) ||
      needed > manifest.minimumFreeSpaceBytes) {
    refuse("minimum free space does not cover setup files");
  }
}

}  // namespace kestrane
