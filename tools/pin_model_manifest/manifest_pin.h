#pragma once
// Pinning one installer-manifest payload to a model file on the hub: the metadata answer is
// read strictly and the payload rewritten as a single-GGUF download of that exact commit.

#include <stdexcept>
#include <string>

#include "backend/common/json.h"

namespace kestrane {

struct PinRequest {
  std::string payloadID;
  std::string repository;  // "owner/name"
  std::string file;        // a single .gguf at the top of the repository
  std::string downloadBase = "https://huggingface.co";
};

struct PinnedFile {
  std::string commit;  // 40 lowercase hexadecimal characters
  std::string sha256;  // 64 lowercase hexadecimal characters
  long long sizeBytes = 0;
};

// The path of the hub's metadata request for a repository at a revision (a branch, tag or
// commit): "/api/models/<owner>/<name>/revision/<revision>?blobs=true".
std::string metadataPath(const std::string& repository, const std::string& revision);

// Reads the commit and the file's LFS object id (its SHA-256) and size from the metadata
// answer. Throws std::runtime_error naming what is missing.
PinnedFile readPinnedFile(const std::string& metadataBody, const std::string& file);

// Rewrites the payload `request.payloadID` of `manifest` for `pinned` and raises
// minimum_free_space_bytes when it no longer covers every download and installed byte.
// Throws std::runtime_error when the manifest has no such payload.
void pinPayload(Json& manifest, const PinRequest& request, const PinnedFile& pinned);

}  // namespace kestrane
