/*
 * Creates small payload folders on disk and the manifest entries that match them.
 * makePayloadFolder() writes the files first and then calls describeFolder(), which measures and
 * hashes what it finds there. A test that changes a file afterwards therefore has an entry that no
 * longer fits.
 */
#pragma once
// Metadata-only GGUF files and payload folders whose manifest entries describe them exactly.
#include <gguf.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/sha256.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/platform/digest.h"

namespace kestrane::testing {

// A field without a value leaves its key out of the file; by default there are no split keys.
struct GgufLayout {
  std::optional<std::string> architecture = "gemma4";
  std::optional<unsigned> fileType = 2;  // Q4_0
  std::optional<unsigned> splitCount{};
};

inline void writeGguf(const std::filesystem::path& file, const GgufLayout& layout) {
  gguf_context* ctx = gguf_init_empty();
  if (layout.architecture)
    gguf_set_val_str(ctx, "general.architecture", layout.architecture->c_str());
  if (layout.fileType) gguf_set_val_u32(ctx, "general.file_type", *layout.fileType);
  if (layout.splitCount) {
    // Marks the file as the first of `splitCount` parts; the count is stored in 16 bits.
    gguf_set_val_u16(ctx, "split.no", 0);
    gguf_set_val_u16(ctx, "split.count", static_cast<uint16_t>(*layout.splitCount));
  }
  gguf_write_to_file(ctx, file.c_str(), /*only_meta=*/true);
  gguf_free(ctx);
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The payload entry that lists every file now in `folder`, with `required` as its required
// files.
inline KSModelPayload describeFolder(const std::filesystem::path& folder, const std::string& role,
                                     std::vector<std::string> required) {
  KSModelPayload p;
  p.role = role;
  p.id = role == "target" ? "gemma4-e2b" : "gemma4-e2b-assistant";
  p.source = "Test models";
  p.revision = "r1";
  p.directoryName = folder.filename().string();
  p.url = "https://models.test/" + role + ".zip";
  p.archiveSHA256 = std::string(64, role == "target" ? 'a' : 'b');
  p.archiveSizeBytes = 1000;
  p.requiredFiles = std::move(required);
  // The iteration order is unspecified, so the list's order may vary. Paths are bare file names,
  // so the folder must be flat.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    KSInstalledFile f;
    f.path = entry.path().filename().string();
    f.sizeBytes = static_cast<std::int64_t>(std::filesystem::file_size(entry.path()));
    // The digest is taken without a check, so the file must be readable.
    f.sha256 = *sha256OfFile(entry.path());
    p.installedFiles.push_back(f);
    p.installedSizeBytes += f.sizeBytes;
  }
  if (role == "drafter") {
    p.draftKind = "mtp";
    p.draftBlockSize = 4;
  }
  return p;
}

// A valid payload folder: one model GGUF of the role plus a small text file.
inline KSModelPayload makePayloadFolder(const std::filesystem::path& folder,
                                        const std::string& role, GgufLayout layout = {}) {
  std::filesystem::create_directories(folder);
  // The default architecture is swapped for the drafter's, while another value or none is kept, so
  // a test can still build a mismatched drafter.
  if (role == "drafter" && layout.architecture == "gemma4")
    layout.architecture = "gemma4-assistant";
  writeGguf(folder / "model.gguf", layout);
  writeText(folder / "README.md", role + " notes\n");
  // Described last, so that sizes and digests cover both finished files.
  return describeFolder(folder, role, {"model.gguf"});
}

}  // namespace kestrane::testing
