/*
 * Asks the backend on the loopback address for its health and decides whether the answer fits what
 * the app expects. Two requests share one HTTP helper: one sends a challenge and reads back a
 * process id with a proof, the other sends the session token and reads the process id and model
 * paths. Each body must pass the same basic check before its fields are decoded. The reported
 * paths are then compared with the expected ones, both brought to the same form by
 * standardizePath. Failures come back as empty results, without a reason.
 */
#include "desktop/app/health_check.h"

#include <curl/curl.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "backend/common/ascii.h"
#include "backend/common/health_proof.h"
#include "backend/common/json.h"
#include "desktop/platform/random_uuid.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// An answer object the app trusts at all: "app" "brindle" and "ok" true.
std::optional<Json> healthObject(std::string_view body) {
  JsonReadOptions options;
  options.want_error_text = false;
  JsonParse parsed = json_loads(body, options);
  if (!parsed.ok || !parsed.value.is_object()) return std::nullopt;
  const Json& object = parsed.value;
  auto app = object.find("app");
  auto ok = object.find("ok");
  if (app == object.end() || !app->is_string() || app->get<std::string>() != "brindle")
    return std::nullopt;
  // Only the JSON value true counts; 1 or "true" is refused.
  if (ok == object.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  return std::move(parsed.value);
}

// A JSON number as a 32-bit process id (a fraction is cut, as a number's int value is).
std::optional<std::int32_t> pidValue(const Json& value) {
  if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<std::int32_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    // Checked before the cast, because converting a double that does not fit is undefined
    // behaviour. 4321.9 gives 4321, while 3e9 gives no id.
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

// curl may deliver the body in several pieces, none of them null-terminated, so each is appended
// by length. Returning any other count would make curl abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Blocks the caller for up to HEALTH_REQUEST_LIMIT. `header` is one complete "Name: value" line. A
// failed transfer, a timeout and any status but 200 all give an empty result.
std::optional<std::string> getHealth(int port, const std::string& header) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  // curl uses the header list without copying it, so it must stay alive until the transfer is
  // done.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // An inherited http_proxy must never see the token or the challenge.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(HEALTH_REQUEST_LIMIT.count()));
  // Keeps curl from using signals for its timeouts, which matters when requests run on threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so the header goes to no other address; its 3xx status then fails
  // the check for 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

}  // namespace

// Joins two UUIDs without their hyphens, in lower case: in the usual 36-character form, that is 2
// * 32 = 64 hex digits.
std::string makeSessionToken() {
  std::string token;
  for (const std::string& uuid : {randomUUIDString(), randomUUIDString()}) {
    for (char c : uuid) {
      if (c != '-') token.push_back(ascii_lower(c));
    }
  }
  return token;
}

// Both fields are required here, since the proof is checked together with the process id; if
// either is missing or of the wrong type, the whole answer is refused.
std::optional<GemmaHealthProof> decodeHealthProof(std::string_view body) {
  auto object = healthObject(body);
  if (!object) return std::nullopt;
  auto pid = object->find("pid");
  auto proof = object->find("proof");
  if (pid == object->end() || proof == object->end() || !proof->is_string()) return std::nullopt;
  auto processID = pidValue(*pid);
  if (!processID) return std::nullopt;
  return GemmaHealthProof{*processID, proof->get<std::string>()};
}

// More lenient than decodeHealthProof: a missing or mistyped field is left empty and the rest is
// still returned, so callers must check each field.
std::optional<GemmaHealth> decodeHealth(std::string_view body) {
  auto object = healthObject(body);
  if (!object) return std::nullopt;
  GemmaHealth health;
  if (auto pid = object->find("pid"); pid != object->end()) health.processID = pidValue(*pid);
  if (auto path = object->find("model_path"); path != object->end() && path->is_string())
    health.modelPath = path->get<std::string>();
  if (auto status = object->find("model_status"); status != object->end() && status->is_object()) {
    auto draft = status->find("draft_model_path");
    if (draft != status->end() && draft->is_string())
      health.draftModelPath = draft->get<std::string>();
  }
  return health;
}

// Sends the challenge but not the token. The proof is only decoded here; it means nothing until
// verifyHealthProof has accepted it.
std::optional<GemmaHealthProof> fetchHealthProof(int port, const std::string& challenge) {
  auto body = getHealth(port, "X-Kestrane-Challenge: " + challenge);
  if (!body) return std::nullopt;
  return decodeHealthProof(*body);
}

std::optional<GemmaHealth> fetchHealth(int port, const std::string& token) {
  auto body = getHealth(port, "X-Kestrane-Token: " + token);
  if (!body) return std::nullopt;
  return decodeHealth(*body);
}

// The callee takes the proof last, not first. All three texts have the same type, so the compiler
// would not notice a swap.
bool verifyHealthProof(std::string_view proof, std::string_view token, std::string_view challenge,
                       std::int32_t pid) {
  return verify_health_proof(token, challenge, pid, proof);
}

// Works on the text alone and does not resolve symbolic links: "/models/./a/../b/" becomes
// "/models/b". A relative path is taken from this process's current folder, so an empty one yields
// that folder; "/" keeps its slash.
std::string standardizePath(std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code error;
    fs::path here = fs::current_path(error);
    if (!error) p = here / p;
  }
  p = p.lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Installed models win outright: even when they have no drafter, DRAFT_MODEL is not consulted.
ExpectedModels expectedModelPaths(const std::optional<KSInstalledModels>& models,
                                  const Environment& appEnvironment) {
  ExpectedModels expected;
  if (models) {
    expected.target = standardizePath(models->target.string());
    if (models->drafter) expected.drafter = standardizePath(models->drafter->string());
    return expected;
  }
  // An empty variable counts as unset; otherwise standardizePath would turn it into the current
  // folder.
  auto model = appEnvironment.find("MODEL");
  if (model != appEnvironment.end() && !model->second.empty())
    expected.target = standardizePath(model->second);
  auto drafter = appEnvironment.find("DRAFT_MODEL");
  if (drafter != appEnvironment.end() && !drafter->second.empty())
    expected.drafter = standardizePath(drafter->second);
  return expected;
}

// The expected paths are already standardized, so only the reported ones are converted here. With
// nothing expected, any answer matches; a drafter expected without a target never does.
bool installedModelsMatch(const GemmaHealth& health, const ExpectedModels& expected) {
  if (!expected.target) return !expected.drafter;
  if (!health.modelPath || standardizePath(*health.modelPath) != *expected.target) return false;
  // A drafter that is reported but not expected is a mismatch as well.
  if (!expected.drafter) return !health.draftModelPath;
  return health.draftModelPath && standardizePath(*health.draftModelPath) == *expected.drafter;
}

}  // namespace kestrane
