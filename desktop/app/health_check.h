#pragma once

// The two health requests of the readiness check and what the app makes of their answers:
// the HMAC proof that the program on the port holds this run's token, and whether it
// serves exactly the installed models.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/environment.h"
#include "desktop/installer/install_receipt.h"

namespace kestrane {

struct GemmaHealthProof {
  std::int32_t processID = 0;
  std::string proof;
};

struct GemmaHealth {
  std::optional<std::int32_t> processID;
  std::optional<std::string> modelPath;
  std::optional<std::string> draftModelPath;
};

inline constexpr std::chrono::milliseconds HEALTH_REQUEST_LIMIT{1000};

// 64 lowercase hexadecimal characters from two random UUIDs (the session token and each
// readiness wait's challenge). Throws std::system_error when the kernel gives no randomness.
std::string makeSessionToken();

// The answer body of a health request when it is a JSON object with "app" "brindle" and
// "ok" true, decoded; no value otherwise.
std::optional<GemmaHealthProof> decodeHealthProof(std::string_view body);
std::optional<GemmaHealth> decodeHealth(std::string_view body);

// GET http://127.0.0.1:<port>/api/health within HEALTH_REQUEST_LIMIT, never through a
// proxy; no value for any failure or an answer other than 200.
std::optional<GemmaHealthProof> fetchHealthProof(int port, const std::string& challenge);
std::optional<GemmaHealth> fetchHealth(int port, const std::string& token);

// 64 hexadecimal characters (either letter case) that are the HMAC of the tag, challenge,
// ":" and pid under the token; compared in constant time.
bool verifyHealthProof(std::string_view proof, std::string_view token, std::string_view challenge,
                       std::int32_t pid);

// Absolute (a relative path is taken against the current folder), "." and ".." removed,
// no trailing "/"; links are not resolved and letter case is kept.
std::string standardizePath(std::string_view path);

struct ExpectedModels {
  std::optional<std::string> target;
  std::optional<std::string> drafter;
};

// From the installed set; without one, from the app's own MODEL and DRAFT_MODEL when set
// and not empty. Paths standardised.
ExpectedModels expectedModelPaths(const std::optional<KSInstalledModels>& models,
                                  const Environment& appEnvironment);

bool installedModelsMatch(const GemmaHealth& health, const ExpectedModels& expected);

}  // namespace kestrane
