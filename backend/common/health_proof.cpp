/*
 * Builds and checks an HMAC-SHA256 proof that ties a challenge and a process id to a shared token.
 * health_proof writes the digest as hex, while verify_health_proof decodes the hex it is given and
 * recomputes the digest. Both take the message from health_proof_message, so its layout is set in
 * one place.
 */
#include "backend/common/health_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "backend/common/ascii.h"

namespace kestrane {
namespace {

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &length);
  return digest;
}

}  // namespace

std::string health_proof_message(std::string_view challenge, long long pid) {
  std::string message(HEALTH_PROOF_TAG);
  message.append(challenge);
  // The pid follows in plain decimal: challenge abc and pid 42 end the message with abc:42.
  message.push_back(':');
  message.append(std::to_string(pid));
  return message;
}

std::string health_proof(std::string_view token, std::string_view challenge, long long pid) {
  auto digest = hmac_sha256(token, health_proof_message(challenge, pid));
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0x0f]);
  }
  return out;
}

bool verify_health_proof(std::string_view token, std::string_view challenge, long long pid,
                         std::string_view proof) {
  if (proof.size() != 64) return false;
  std::array<unsigned char, 32> given{};
  for (size_t i = 0; i < 32; ++i) {
    // Decoding to bytes is what lets either letter case match, since the comparison sees values
    // and not letters.
    int hi = hex_digit_value(proof[2 * i]);
    int lo = hex_digit_value(proof[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  auto expected = hmac_sha256(token, health_proof_message(challenge, pid));
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrane
