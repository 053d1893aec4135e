/*
 * Covers how manifest bytes become a manifest object, first through decoding alone and then
 * through loading from a file. Most tests edit a known good JSON document, write it out as text
 * and look at the reason for refusal. Loading adds a size limit, a fingerprint and the validation
 * against app version and runtime ABI, and it reports failures as installer errors instead of
 * decoding errors.
 */
#include "desktop/installer/installer_manifest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/common/sha256.h"
#include "desktop/installer/installer_error.h"
#include "tests/desktop/installer/manifest_fixture.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using testing::APP_VERSION;
using testing::goodManifestJson;
using testing::RUNTIME_ABI;

// Returns the bare reason, or an empty string when the manifest decodes. An exception of another
// type is not caught and fails the calling test.
std::string decodeError(const Json& manifest) {
  try {
    decodeInstallerManifest(json_dumps(manifest));
  } catch (const ManifestDecodingError& error) {
    return error.reason();
  }
  return "";
}

TEST(InstallerManifestDecoding, DecodesEveryFieldInOrder) {
  const KSInstallerManifest m = decodeInstallerManifest(json_dumps(goodManifestJson()));
  EXPECT_EQ(m.schemaVersion, 2);
  EXPECT_EQ(m.modelSetID, "gemma4-e2b-set");
  EXPECT_EQ(m.minimumMemoryBytes, 8000000000LL);
  // An assertion, because the lines below index into the list and must not run if it is shorter.
  ASSERT_EQ(m.payloads.size(), 2u);
  EXPECT_EQ(m.payloads[1].draftKind, "mtp");
  EXPECT_EQ(m.payloads[1].draftBlockSize, 4);
  EXPECT_FALSE(m.payloads[0].draftKind.has_value());
  ASSERT_EQ(m.payloads[0].installedFiles.size(), 2u);
  EXPECT_EQ(m.payloads[0].installedFiles[1].path, "notes.txt");
  EXPECT_EQ(m.payloads[0].installedFiles[1].sizeBytes, 100);
}

// Installed-file entries are strict in both directions: one member too many and one too few give
// the same reason. Elsewhere in the manifest unknown keys are ignored, as the next test shows.
TEST(InstallerManifestDecoding, InstalledFileMustCarryExactlyItsThreeMembers) {
  Json extra = goodManifestJson();
  extra["payloads"][0]["installed_files"][1]["mode"] = 420;
  EXPECT_EQ(decodeError(extra), "installed-file fields are invalid");
  Json missing = goodManifestJson();
  missing["payloads"][1]["installed_files"][0].erase("sha256");
  EXPECT_EQ(decodeError(missing), "installed-file fields are invalid");
  // The path names the faulty entry by index, counted from zero. The expectation above already
  // fails if this manifest is accepted, so no extra failure is needed here.
  try {
    decodeInstallerManifest(json_dumps(missing));
  } catch (const ManifestDecodingError& error) {
    EXPECT_EQ(error.codingPath(), "payloads[1].installed_files[0]");
  }
}

TEST(InstallerManifestDecoding, UnknownKeysIgnoredNullOptionalIsAbsent) {
  Json m = goodManifestJson();
  m["signed_by"] = "someone";
  m["payloads"][0]["license"] = Json::object();
  // An explicit null reads the same as leaving the optional key out. An empty file list also
  // decodes, since decoding looks at form and not at whether the content makes sense.
  m["payloads"][0]["draft_kind"] = nullptr;
  m["payloads"][0]["draft_block_size"] = nullptr;
  m["payloads"][0]["installed_files"] = Json::array();
  const KSInstallerManifest decoded = decodeInstallerManifest(json_dumps(m));
  EXPECT_FALSE(decoded.payloads[0].draftKind.has_value());
  EXPECT_FALSE(decoded.payloads[0].draftBlockSize.has_value());
  EXPECT_TRUE(decoded.payloads[0].installedFiles.empty());
}

TEST(InstallerManifestDecoding, IntegersAreIntegralJsonNumbersInRange) {
  // The number is spliced into the text because the spelling matters: 2.0 and 1e3 have whole
  // values but are not written as integers. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer can hold.
  for (const char* text : {"\"2\"", "2.0", "true", "9223372036854775808", "1e3", "null"}) {
    std::string bytes = json_dumps(goodManifestJson());
    // Must match the spacing that json_dumps writes; if the key were not found, replace would
    // throw std::out_of_range.
    const std::string key = "\"schema_version\": 2";
    bytes.replace(bytes.find(key), key.size(), std::string("\"schema_version\": ") + text);
    EXPECT_THROW(decodeInstallerManifest(bytes), ManifestDecodingError) << text;
  }
  // The largest signed 64-bit value is still accepted and arrives unchanged.
  Json big = goodManifestJson();
  big["minimum_free_space_bytes"] = 9223372036854775807LL;
  EXPECT_EQ(decodeInstallerManifest(json_dumps(big)).minimumFreeSpaceBytes, 9223372036854775807LL);
}

TEST(InstallerManifestDecoding, MissingKeysAndWrongTypesFail) {
  Json noPayloads = goodManifestJson();
  noPayloads.erase("payloads");
  EXPECT_NE(decodeError(noPayloads).find("payloads"), std::string::npos);
  Json textUrl = goodManifestJson();
  textUrl["payloads"][0]["url"] = 5;
  EXPECT_NE(decodeError(textUrl), "");
  Json listRequired = goodManifestJson();
  listRequired["payloads"][0]["required_files"] = Json::array({1});
  EXPECT_NE(decodeError(listRequired), "");
  // Three inputs fail before any field matters: a top level that is not an object, text that ends
  // early, and a byte that is not valid UTF-8.
  EXPECT_THROW(decodeInstallerManifest("[]"), ManifestDecodingError);
  EXPECT_THROW(decodeInstallerManifest("{"), ManifestDecodingError);
  EXPECT_THROW(decodeInstallerManifest("{\"a\": \"\xff\"}"), ManifestDecodingError);
}

// Like decodeError, but for the loader, where each failure must arrive as an installer error of
// the invalid-manifest kind. The text returned is the detail without the leading description.
std::string loadError(const std::filesystem::path& file) {
  try {
    loadInstallerManifest(file, APP_VERSION, RUNTIME_ABI);
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::invalidManifest);
    return error.text();
  }
  return "";
}

TEST(InstallerManifestLoading, SizeLimitDecodingAndFingerprint) {
  testing::TempDir dir;
  const std::string good = json_dumps(goodManifestJson(), {.indent = 2});
  // The stream is a temporary, so the file is closed and complete before its path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const KSLoadedManifest loaded =
      loadInstallerManifest(write("good.json", good), APP_VERSION, RUNTIME_ABI);
  // The fingerprint covers the bytes of the file as they are, indentation included, so the same
  // manifest laid out differently has another fingerprint.
  EXPECT_EQ(loaded.sha256, sha256_hex(good));

  // Trailing blanks pad a good manifest to exactly the limit, then one byte past it.
  const std::string atLimit = good + std::string(MAX_MANIFEST_BYTES - good.size(), ' ');
  // The limit is inclusive: a file of exactly MAX_MANIFEST_BYTES loads, and one more blank is
  // refused although the JSON is still good.
  EXPECT_EQ(loadError(write("limit.json", atLimit)), "");
  EXPECT_EQ(loadError(write("over.json", atLimit + " ")), "manifest is larger than 256 KiB");
  EXPECT_EQ(loadError(write("huge.json", atLimit + std::string(1 << 20, ' '))),
            "manifest is larger than 256 KiB");

  Json extra = goodManifestJson();
  extra["payloads"][0]["installed_files"][0]["mode"] = 1;
  // Only the beginning is compared, which leaves the loader free to add detail after the reason.
  EXPECT_TRUE(loadError(write("extra.json", json_dumps(extra)))
                  .starts_with("installed-file fields are invalid"));
  // This document decodes without error, so the refusal shows that loading runs validation too.
  Json wrongVersion = goodManifestJson();
  wrongVersion["app_version"] = "9.9.9";
  EXPECT_EQ(loadError(write("version.json", json_dumps(wrongVersion))),
            "app version does not match");
  // The wording for an absent file is left open; it only has to be refused, and with the kind that
  // loadError checks.
  EXPECT_NE(loadError(dir / "absent.json"), "");
}

}  // namespace
}  // namespace kestrane
