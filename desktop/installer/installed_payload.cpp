/*
 * Checks an unpacked model folder against its manifest payload and computes the digests and
 * receipt entries that describe a model set. Validation stops at the first failure and runs from
 * cheap to costly: the folder itself, its file names, each file's size and then SHA-256, the
 * required files, and last the GGUF header. The header is therefore parsed only after the bytes
 * have matched the manifest. Both digests are built with one field encoding, and the content
 * digest takes in the file-list digest of each payload. The content digest and the receipt entries
 * also share one role order, so payloads with distinct roles may be listed in any order.
 */
#include "desktop/installer/installed_payload.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include <gguf.h>
#include <llama.h>

#include "backend/common/sha256.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/model_files.h"
#include "desktop/installer/installer_files.h"

namespace kestrane {
namespace fs = std::filesystem;
namespace {

bool isReadableRegularFile(const fs::path& file) {
  return isRealItem(file, RealItemKind::regularFile) && ::access(file.c_str(), R_OK) == 0;
}

std::string quotedDebugText(std::string_view text) {
  std::string out = "\"";
  // Works on code points, not bytes: U+0080 to U+009F are control characters, but the same byte
  // values also occur inside ordinary UTF-8 sequences.
  for (char32_t cp : to_u32(text)) {
    switch (cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  return out + "\"";
}

// Lets the header be released on every early return of checkModel.
struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufHeader = std::unique_ptr<gguf_context, GgufFree>;

std::optional<std::string> metaString(const gguf_context* ctx, const char* key) {
  const int64_t id = gguf_find_key(ctx, key);
  // The type is tested first because the library's getters abort the process on a type mismatch.
  // The text is copied since the pointer belongs to the context.
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(ctx, id));
}

// Any unsigned or signed integer value of at most 32 bits, as GGUF writers vary.
std::optional<long long> metaInteger(const gguf_context* ctx, const char* key) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT8:
      return gguf_get_val_u8(ctx, id);
    case GGUF_TYPE_INT8:
      return gguf_get_val_i8(ctx, id);
    case GGUF_TYPE_UINT16:
      return gguf_get_val_u16(ctx, id);
    case GGUF_TYPE_INT16:
      return gguf_get_val_i16(ctx, id);
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_INT32:
      return gguf_get_val_i32(ctx, id);
    default:
      return std::nullopt;
  }
}

// Every part of a split model, named from its first part, is a readable regular file.
bool splitPartsPresent(const fs::path& firstPart, long long count) {
  // Split names carry five-digit part numbers, and the limit also keeps the casts to 32 bits
  // lossless.
  if (count > 99999) return false;
  char prefix[4096];
  // Yields a prefix only if the file name really ends as part one of this count. Part numbers are
  // zero-based here: with count 3, "m-00001-of-00003.gguf" gives "m", and the loop then looks for
  // 00002 and 00003. The caller has already checked part one.
  const int32_t n =
      llama_split_prefix(prefix, sizeof prefix, firstPart.c_str(), 0, static_cast<int32_t>(count));
  if (n <= 0) return false;
  for (int32_t part = 1; part < count; ++part) {
    char name[4096];
    llama_split_path(name, sizeof name, prefix, part, static_cast<int32_t>(count));
    if (!isReadableRegularFile(name)) return false;
  }
  return true;
}

// The one weights file, every part of a split model, and what its GGUF header says: a
// Gemma 4 target in a 4-bit file type, or a Gemma 4 assistant drafter.
std::optional<std::string> checkModel(const fs::path& folder, const std::vector<std::string>& names,
                                      const std::string& role) {
  const ModelFileNames found = classify_model_file_names(names);
  // No candidate and several candidates give the same reason, since the weights must be
  // unambiguous.
  if (found.models.size() != 1) return "model weights are missing";
  const fs::path weights = folder / found.models.front();
  if (!isReadableRegularFile(weights)) return "model weights are missing";
  // Reads only the metadata: no_alloc is true and no tensor context is requested, so large weights
  // are not loaded into memory.
  gguf_init_params params{true, nullptr};
  GgufHeader header(gguf_init_from_file(weights.c_str(), params));
  if (!header) return "model metadata is invalid";
  const std::optional<long long> splitCount = metaInteger(header.get(), "split.count");
  if (splitCount && *splitCount > 1 && !splitPartsPresent(weights, *splitCount)) {
    return "a referenced model shard is missing";
  }
  const std::optional<std::string> architecture = metaString(header.get(), "general.architecture");
  if (!architecture) return "model metadata is invalid";
  if (role == "target") {
    if (*architecture != "gemma4") return "target configuration is incompatible";
    const std::optional<long long> fileType = metaInteger(header.get(), "general.file_type");
    // A file type of 15 passes, 7 is refused, and so is a missing or non-integer value.
    if (!fileType || std::find(std::begin(FOUR_BIT_FILE_TYPES), std::end(FOUR_BIT_FILE_TYPES),
                               *fileType) == std::end(FOUR_BIT_FILE_TYPES)) {
      return "target quantization is incompatible";
    }
  } else if (role == "drafter") {
    if (*architecture != "gemma4-assistant") return "drafter configuration is incompatible";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validateInstalledPayload(const fs::path& payloadDirectory,
                                                    const KSModelPayload& payload) {
  // The handler below turns any standard exception, such as a failed allocation, into a reason,
  // which keeps the promise not to throw.
  try {
    if (!isRealItem(payloadDirectory, RealItemKind::folder))
      return "directory is missing or unsafe";

    std::map<std::string, fs::path> inventory;
    DIR* dir = ::opendir(payloadDirectory.c_str());
    if (!dir) return "installed files could not be enumerated";
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path item = payloadDirectory / name;
      // Symbolic links, folders and special files are refused: the folder must be flat.
      if (!isRealItem(item, RealItemKind::regularFile) || !inventory.emplace(name, item).second) {
        return "installed files contain an unsupported entry";
      }
    }

    std::set<std::string> listed;
    for (const KSInstalledFile& file : payload.installedFiles) listed.insert(file.path);
    std::set<std::string> missing, unexpected;
    // Compared in both directions, so one message can report missing and extra files together.
    // Inventory names are single components, so a manifest path containing a slash always counts
    // as missing.
    for (const std::string& name : listed) {
      if (!inventory.count(name)) missing.insert(name);
    }
    for (const auto& [name, item] : inventory) {
      if (!listed.count(name)) unexpected.insert(name);
    }
    if (!missing.empty() || !unexpected.empty()) {
      return "installed file inventory does not match the manifest (missing: " +
             summarizeNames(missing) + "; unexpected: " + summarizeNames(unexpected) + ")";
    }

    for (const KSInstalledFile& file : payload.installedFiles) {
      // Cannot throw: the check above proved that every listed path is in the inventory.
      const fs::path& item = inventory.at(file.path);
      struct stat st {};
      // The size is compared first because it spares hashing a truncated file of many gigabytes.
      if (::lstat(item.c_str(), &st) != 0 || st.st_size != file.sizeBytes) {
        return "installed file size does not match: " + file.path;
      }
      std::string digest;
      try {
        digest = sha256OfInstallerFile(item);
      } catch (const std::system_error&) {
      }
      if (digest != file.sha256) return "installed file checksum does not match: " + file.path;
    }

    for (const std::string& required : payload.requiredFiles) {
      // Must come before the join below: joining an absolute path would discard payloadDirectory
      // and test a file elsewhere.
      if (!isSafeRelativePath(required)) return "manifest contains an unsafe path";
      if (!isReadableRegularFile(payloadDirectory / required)) {
        return "required file is missing or unsafe: " + required;
      }
    }

    std::vector<std::string> names;
    for (const auto& [name, item] : inventory) names.push_back(name);
    return checkModel(payloadDirectory, names, payload.role);
  } catch (const std::exception&) {
    return "installed files could not be enumerated";
  }
}

std::string summarizeNames(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::vector<std::string> shown;
  for (const std::string& name : names) {
    if (shown.size() == 8) break;
    // Clipped before quoting, so an escape sequence is never cut in half and the limit counts the
    // name's own characters.
    std::string clipped = cp_prefix(name, 120);
    if (cp_length(name) > 120) clipped += "\xE2\x80\xA6";
    shown.push_back(quotedDebugText(clipped));
  }
  std::string out = join(shown, ", ");
  // With 10 names, 8 are shown and the text ends in ", and 2 more".
  if (names.size() > shown.size()) {
    out += ", and " + std::to_string(names.size() - shown.size()) + " more";
  }
  return out;
}

// The length prefix keeps neighbouring fields apart: "ab", "c" becomes 2:ab 1:c, while "a", "bc"
// becomes 1:a 2:bc, each followed by a zero byte. The length is in bytes, not characters.
void appendDigestField(std::string& buffer, std::string_view text) {
  buffer += std::to_string(text.size());
  buffer += ':';
  buffer.append(text);
  buffer.push_back('\0');
}

std::string installedFilesDigest(const KSModelPayload& payload) {
  std::vector<KSInstalledFile> files = payload.installedFiles;
  // Sorts a copy by path, which makes the digest independent of the manifest's file order.
  std::stable_sort(
      files.begin(), files.end(),
      [](const KSInstalledFile& a, const KSInstalledFile& b) { return a.path < b.path; });
  // The view carries its own length, so the tag's final zero byte is hashed too.
  std::string buffer(INSTALLED_FILES_DIGEST_TAG);
  for (const KSInstalledFile& file : files) {
    appendDigestField(buffer, file.path);
    appendDigestField(buffer, std::to_string(file.sizeBytes));
    appendDigestField(buffer, file.sha256);
  }
  return sha256_hex(buffer);
}

namespace {

// Returns pointers into the manifest, valid only while it lives and its payload list is unchanged.
// Payloads with equal roles keep their manifest order.
std::vector<const KSModelPayload*> payloadsByRole(const KSInstallerManifest& manifest) {
  std::vector<const KSModelPayload*> sorted;
  for (const KSModelPayload& payload : manifest.payloads) sorted.push_back(&payload);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const KSModelPayload* a, const KSModelPayload* b) { return a->role < b->role; });
  return sorted;
}

}  // namespace

// The fields and their order are part of the format: adding, dropping or swapping one changes the
// digest, and receipts already on disk would no longer match.
std::string modelContentDigest(const KSInstallerManifest& manifest) {
  std::string buffer(MODEL_CONTENT_DIGEST_TAG);
  appendDigestField(buffer, manifest.modelSetID);
  for (const KSModelPayload* payload : payloadsByRole(manifest)) {
    appendDigestField(buffer, payload->role);
    appendDigestField(buffer, payload->id);
    appendDigestField(buffer, payload->revision);
    appendDigestField(buffer, payload->directoryName);
    appendDigestField(buffer, payload->archiveSHA256);
    appendDigestField(buffer, std::to_string(payload->installedSizeBytes));
    appendDigestField(buffer, installedFilesDigest(*payload));
  }
  return sha256_hex(buffer);
}

std::vector<KSInstallReceiptPayload> receiptPayloads(const KSInstallerManifest& manifest,
                                                     const fs::path& setFolder) {
  // A path with a trailing slash has an empty filename: for "Sets/abc/" the parent path is
  // "Sets/abc", whose filename "abc" is used instead.
  const std::string setName = setFolder.filename().empty()
                                  ? setFolder.parent_path().filename().string()
                                  : setFolder.filename().string();
  std::vector<KSInstallReceiptPayload> out;
  for (const KSModelPayload* payload : payloadsByRole(manifest)) {
    // Values are positional and must follow the field order of KSInstallReceiptPayload; most are
    // strings, so a swap would still compile. The path is relative to the support folder and takes
    // only the last component from setFolder.
    out.push_back({payload->role, payload->id, payload->revision, payload->archiveSHA256,
                   installedFilesDigest(*payload),
                   "Models/Sets/" + setName + "/" + payload->directoryName});
  }
  return out;
}

}  // namespace kestrane
