#pragma once

// SHA-256 (OpenSSL) in one shot or streamed, and the lowercase hexadecimal form of a digest.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrane {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 computation. Throws std::runtime_error only when OpenSSL itself fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two lowercase hexadecimal characters per byte, in order, no separator.
std::string hex_digest(const Sha256Digest& digest);
// hex_digest of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace kestrane
