/*
 * Streams bytes through an OpenSSL digest context and turns the 32-byte result into lowercase
 * hexadecimal. Construction prepares the context, update() may then take the input in pieces, and
 * finish() ends the computation; sha256_hex() runs that whole sequence for one buffer.
 */
#include "backend/common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kestrane {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

// Defined here because unique_ptr can destroy State only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer, which this keeps away from OpenSSL.
  if (size == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return out;
}

std::string hex_digest(const Sha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex_digest(sha.finish());
}

}  // namespace kestrane
