/*
 * Checks SHA-256 hex digests against known values and pins a few Unicode normalization results.
 * Streamed input goes through update in pieces, then finish gives the raw digest that hex_digest
 * turns into text. That text must equal what sha256_hex returns for the whole input.
 */
#include "backend/common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/common/unicode_normalize.h"

namespace kestrane {
namespace {

TEST(Sha256, KnownDigestsOneShotAndStreamed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a");
  streamed.update("");
  streamed.update("bc");
  EXPECT_EQ(hex_digest(streamed.finish()), sha256_hex("abc"));
}

TEST(Sha256, HexDigestKeepsLeadingZeros) {
  Sha256Digest digest{};
  // 0x0a needs its padding zero, or the text would fall short of 64 characters.
  digest[0] = 0x0a;
  digest[31] = 0xf0;
  const std::string hex = hex_digest(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "0a");
  EXPECT_EQ(hex.substr(62), "f0");
}

TEST(UnicodeNormalize, NfcComposesButKeepsCompatibilityForms) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");         // e + combining acute -> é
  EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");  // the ligature fi stays (NFKC splits it)
  EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");
}

}  // namespace
}  // namespace kestrane
