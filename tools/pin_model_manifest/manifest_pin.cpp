/*
 * Turns a model hub's metadata answer into a commit-pinned payload entry of an installer manifest.
 * The path built first is what the caller requests; the JSON body that comes back is reduced to a
 * commit, a size and a SHA-256, and those values then overwrite the chosen payload. Reading throws
 * on the first missing or malformed value, so the rewriting step can copy its input without
 * checking it again. Nothing here does network or file I/O.
 */
#include "tools/pin_model_manifest/manifest_pin.h"

#include <algorithm>

#include "backend/common/regex.h"
#include "backend/common/url_codec.h"

namespace kestrane {
namespace {

// Uppercase digits fail the match, so a digest is accepted only in lowercase. The length is
// compared first, which skips the regex for text of the wrong size.
bool isHex(const std::string& text, size_t length) {
  static const Regex HEX("[0-9a-f]+");
  return text.size() == length && HEX.fullmatch(text).has_value();
}

// An integral JSON number in the signed 64-bit range, else 0.
long long nonNegativeInteger(const Json& value) {
  // Unsigned values are tested first because converting one above the signed maximum would not
  // keep its value: 9223372036854775808 gives 0 here. Negative numbers, fractions and non-numbers
  // also end as 0, which readPinnedFile rejects as a size.
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    return u <= 9223372036854775807ULL ? static_cast<long long>(u) : 0;
  }
  if (value.is_number_integer()) return std::max(0LL, value.get<long long>());
  return 0;
}

}  // namespace

std::string metadataPath(const std::string& repository, const std::string& revision) {
  // Only the revision is encoded; the repository keeps the slash that separates owner and name in
  // the path.
  return "/api/models/" + repository + "/revision/" + form_encode(revision) + "?blobs=true";
}

PinnedFile readPinnedFile(const std::string& metadataBody, const std::string& file) {
  const JsonParse parsed = json_loads(metadataBody);
  if (!parsed.ok || !parsed.value.is_object()) {
    throw std::runtime_error("the hub's answer is not a JSON object");
  }
  const Json& root = parsed.value;
  PinnedFile pinned;
  const auto sha = root.find("sha");
  if (sha == root.end() || !sha->is_string() || !isHex(sha->get<std::string>(), 40)) {
    throw std::runtime_error("the hub's answer names no 40-character commit");
  }
  pinned.commit = sha->get<std::string>();
  const auto siblings = root.find("siblings");
  if (siblings == root.end() || !siblings->is_array()) {
    throw std::runtime_error("the hub's answer lists no files");
  }
  for (const Json& sibling : *siblings) {
    // An entry without a name yields a null value, which never equals the file string, so it is
    // skipped rather than reported.
    if (!sibling.is_object() || sibling.value("rfilename", Json()) != file) continue;
    const auto lfs = sibling.find("lfs");
    if (lfs == sibling.end() || !lfs->is_object()) {
      throw std::runtime_error(file +
                               " is not stored as a large-file object, so the hub gives "
                               "no SHA-256 for it");
    }
    const Json digest = lfs->value("sha256", Json());
    pinned.sizeBytes = nonNegativeInteger(lfs->value("size", Json()));
    // A missing digest arrives as null and a missing size as 0, so this one test covers absent and
    // malformed values alike.
    if (!digest.is_string() || !isHex(digest.get<std::string>(), 64) || pinned.sizeBytes < 1) {
      throw std::runtime_error("the hub's answer has no valid size and SHA-256 for " + file);
    }
    pinned.sha256 = digest.get<std::string>();
    return pinned;
  }
  throw std::runtime_error(file + " is not in the repository at " + pinned.commit);
}

void pinPayload(Json& manifest, const PinRequest& request, const PinnedFile& pinned) {
  if (!manifest.is_object() || !manifest.contains("payloads") || !manifest["payloads"].is_array()) {
    throw std::runtime_error("the manifest has no payload list");
  }
  Json* target = nullptr;
  for (Json& payload : manifest["payloads"]) {
    // There is no break, so if two payloads share the ID the last one is rewritten.
    if (payload.is_object() && payload.value("id", Json()) == request.payloadID) target = &payload;
  }
  if (!target) throw std::runtime_error("the manifest has no payload " + request.payloadID);
  Json& p = *target;
  p["source"] = request.repository + " " + request.file;
  p["revision"] = pinned.commit;
  // The URL carries the resolved commit, not the requested branch or tag, so a later push to that
  // branch does not change what is downloaded.
  p["url"] = request.downloadBase + "/" + request.repository + "/resolve/" + pinned.commit + "/" +
             request.file;
  p["archive_format"] = "gguf";
  p["archive_sha256"] = pinned.sha256;
  p["archive_size_bytes"] = pinned.sizeBytes;
  p["installed_size_bytes"] = pinned.sizeBytes;
  p["required_files"] = Json::array({request.file});
  p["installed_files"] = Json::array(
      {Json{{"path", request.file}, {"size_bytes", pinned.sizeBytes}, {"sha256", pinned.sha256}}});

  // Summed after the rewrite so that the new sizes count. Two payloads of 100 bytes, each counted
  // once as archive and once as installed, need 400: a minimum of 300 is raised to 400, while 500
  // stays.
  long long needed = 0;
  for (const Json& payload : manifest["payloads"]) {
    for (const char* key : {"archive_size_bytes", "installed_size_bytes"}) {
      const Json value = payload.value(key, Json());
      if (value.is_number_integer()) needed += value.get<long long>();
    }
  }
  const Json current = manifest.value("minimum_free_space_bytes", Json());
  if (!current.is_number_integer() || current.get<long long>() < needed) {
    manifest["minimum_free_space_bytes"] = needed;
  }
}

}  // namespace kestrane
