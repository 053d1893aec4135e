#pragma once

// Linux has no code signature to check a copied app against, so the running bundle's own
// files stand in for it: a copy is accepted only when it holds exactly the same entries (the
// same relative paths and kinds, regular files of equal size, SHA-256 and execute bits, links
// with the same target, none of them leaving the bundle) and its backend runtime passes the
// checks the app makes before it starts the backend.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "desktop/app/shell_interfaces.h"

namespace kestrane {

struct BundleEntry {
  enum class Kind { folder, file, link };
  Kind kind = Kind::folder;
  std::uintmax_t size = 0;   // files
  unsigned executeBits = 0;  // files: the mode's 0111 part
  std::string target;        // links: the link text
  bool operator==(const BundleEntry&) const = default;
};

// Entries by path relative to the bundle ("Contents/Info.plist").
using BundleListing = std::map<std::string, BundleEntry>;

// Walks `bundle` without following links. No value when the bundle is not a real folder,
// something in it cannot be read, an entry is neither a folder, a regular file nor a link,
// or a link points outside the bundle. Never throws.
std::optional<BundleListing> listBundle(const std::filesystem::path& bundle);

// The SHA-256 digest text of every regular file of the listing, read below `bundle`; no
// value when one cannot be read. Never throws.
std::optional<std::map<std::string, std::string>> digestBundleFiles(
    const std::filesystem::path& bundle, const BundleListing& listing);

// What the running bundle holds, read once when the relocation prompt is prepared.
struct BundleContents {
  BundleListing listing;
  std::map<std::string, std::string> digests;
  bool modernRuntimeVerified = false;

  // No value when the bundle cannot be read whole or its default runtime is not usable.
  static std::optional<BundleContents> read(const std::filesystem::path& bundle);

  // True when `copy` holds exactly these entries and bytes and its runtime passes the same
  // checks. Listings are compared before any file is hashed.
  bool matches(const std::filesystem::path& copy) const;
};

// The running bundle's files as its "requirement": the validator it gives accepts only copies
// that match them. None when the running bundle cannot be read whole.
class BundleContentsCheck final : public CodeSigning {
 public:
  explicit BundleContentsCheck(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}
  std::optional<SignatureValidator> ownRequirementValidator() override;

 private:
  std::filesystem::path bundle_;
};

}  // namespace kestrane
