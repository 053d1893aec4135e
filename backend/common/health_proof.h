#pragma once
// The health-challenge proof both programs compute: HMAC-SHA256 keyed with the ASCII
// token text over HEALTH_PROOF_TAG + challenge + ":" + pid, as lower-case hex. The
// desktop app includes this header to verify what the backend sends.
#include <string>
#include <string_view>

namespace kestrane {

// 19 ASCII characters ending in a colon; never sent over the wire.
inline constexpr std::string_view HEALTH_PROOF_TAG = "kestrane-health-v1:";
static_assert(HEALTH_PROOF_TAG.size() == 19);

std::string health_proof_message(std::string_view challenge, long long pid);

// 64 lower-case hex digits.
std::string health_proof(std::string_view token, std::string_view challenge, long long pid);

// True when `proof` (hex, either letter case) is the proof for these inputs; compared in
// constant time.
bool verify_health_proof(std::string_view token, std::string_view challenge, long long pid,
                         std::string_view proof);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kestrane
