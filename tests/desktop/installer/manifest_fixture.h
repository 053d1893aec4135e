/*
 * Builds the JSON of a complete manifest in memory, with no files behind it. goodManifestJson()
 * fills in the common fields and takes one payload from goodPayloadJson() for each of the two
 * roles. Both return a new value per call, so a test can alter its copy without affecting others.
 */
#pragma once
// A manifest that validates with appVersion "1.2.3" and runtime ABI "test-abi-v1" on this
// build: a target and a drafter, each with two installed files.
#include <string>

#include "backend/common/json.h"
#include "desktop/installer/manifest_validation.h"

namespace kestrane::testing {

inline const std::string APP_VERSION = "1.2.3";
inline const std::string RUNTIME_ABI = "test-abi-v1";

// A well-formed SHA-256 in hex has 64 digits, so `c` must be a hex digit. Different letters keep
// the archive and model digests apart.
inline std::string hexOf(char c) { return std::string(64, c); }

// A role other than "target" gets the drafter's values.
inline Json goodPayloadJson(const std::string& role) {
  const bool target = role == "target";
  Json p = Json::object();
  p["role"] = role;
  p["id"] = target ? "gemma4-e2b" : "gemma4-e2b-assistant";
  p["source"] = "Test models";
  p["revision"] = "0123456789abcdef0123456789abcdef01234567";
  p["directory_name"] = target ? "target" : "drafter";
  p["url"] = std::string("https://models.test/resolve/0123456789abcdef0123456789abcdef01234567/") +
             (target ? "target.zip" : "drafter.zip");
  p["archive_sha256"] = hexOf(target ? 'a' : 'b');
  p["archive_size_bytes"] = 1000;
  // The sum of the files listed below: 200 + 100.
  p["installed_size_bytes"] = 300;
  p["required_files"] = Json::array({"model.gguf"});
  p["installed_files"] = Json::array(
      {Json{{"path", "model.gguf"}, {"size_bytes", 200}, {"sha256", hexOf(target ? 'c' : 'd')}},
       Json{{"path", "notes.txt"}, {"size_bytes", 100}, {"sha256", hexOf('e')}}});
  if (!target) {
    p["draft_kind"] = "mtp";
    p["draft_block_size"] = 4;
  }
  return p;
}

inline Json goodManifestJson() {
  Json m = Json::object();
  m["schema_version"] = 2;
  m["manifest_id"] = "kestrane-test-1";
  m["authentication"] = "app-bundle-code-signature";
  m["channel"] = "beta";
  m["app_version"] = APP_VERSION;
  m["runtime_abi"] = RUNTIME_ABI;
  m["minimum_macos"] = "2.36";
  m["architecture"] = buildArchitecture();
  m["minimum_memory_bytes"] = 8000000000LL;
  // Equals both archives plus both installed sizes: 2 * 1000 + 2 * 300.
  m["minimum_free_space_bytes"] = 2600;
  m["model_set_id"] = "gemma4-e2b-set";
  m["payloads"] = Json::array({goodPayloadJson("target"), goodPayloadJson("drafter")});
  return m;
}

}  // namespace kestrane::testing
