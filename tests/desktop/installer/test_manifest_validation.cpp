/*
 * Tests the rules that a decoded manifest must satisfy before setup may use it. Nearly all cases
 * start from a fresh good manifest, change one thing, and pass the result through decoding and
 * validation to compare the exact message. Some edits alter a second value as well, to keep the
 * other rules satisfied so that the intended one answers. Passing boundary cases sit beside the
 * refusals, and together they fix where each limit lies.
 */
#include "desktop/installer/manifest_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "desktop/installer/installer_error.h"
#include "tests/desktop/installer/manifest_fixture.h"

namespace kestrane {
namespace {

using testing::APP_VERSION;
using testing::goodManifestJson;
using testing::hexOf;
using testing::RUNTIME_ABI;

// Returns the rule's message, or an empty string when the manifest is accepted. Decoding stands
// outside the try block, so an edit that breaks the JSON form ends the test with an exception and
// is not mistaken for a validation result.
std::string validationError(const Json& manifest) {
  const KSInstallerManifest decoded = decodeInstallerManifest(json_dumps(manifest));
  try {
    validateManifest(decoded, APP_VERSION, RUNTIME_ABI);
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::invalidManifest);
    // The description is the same text behind a fixed prefix, so both views of the error are
    // checked for every refusal.
    EXPECT_EQ(error.description(), "Invalid installer manifest: " + error.text());
    return error.text();
  }
  return "";
}

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();

// One edit to a good manifest and the message it must cause; the name only labels a failing case.
struct Mutation {
  const char* name;
  std::function<void(Json&)> change;
  std::string message;
};

// The baseline for the tables below: if the fixture itself were refused, their messages would say
// nothing about the edits.
TEST(ManifestValidation, GoodManifestPasses) { EXPECT_EQ(validationError(goodManifestJson()), ""); }

TEST(ManifestValidation, EachRuleGivesItsMessage) {
  // Payloads are found by position, target first and drafter second, as the fixture lays them out.
  // The Json& return type is needed because a deduced type would return a copy and the edits would
  // be lost.
  auto target = [](Json& m) -> Json& { return m["payloads"][0]; };
  auto drafter = [](Json& m) -> Json& { return m["payloads"][1]; };
  // The exact messages also show which group a fault belongs to. A URL with a blank or a bad
  // escape counts as payload metadata, a wrong or absent scheme has its own text, and so do a user
  // name or an empty host. A query, localhost, a placeholder word in any letter case or an example
  // host is refused as not public and immutable. A reused directory is blamed on the drafter, the
  // second payload to claim it.
  const std::vector<Mutation> cases = {
      {"schema", [](Json& m) { m["schema_version"] = 3; }, "unsupported schema"},
      {"authentication", [](Json& m) { m["authentication"] = "none"; },
       "unsupported authentication"},
      {"app version", [](Json& m) { m["app_version"] = "1.2.4"; }, "app version does not match"},
      {"one-part minimum", [](Json& m) { m["minimum_macos"] = "2"; }, "runtime ABI does not match"},
      {"four-part minimum", [](Json& m) { m["minimum_macos"] = "2.36.0.1"; },
       "runtime ABI does not match"},
      {"abi", [](Json& m) { m["runtime_abi"] = "other-abi"; }, "runtime ABI does not match"},
      {"architecture", [](Json& m) { m["architecture"] = "arm64"; },
       "unsupported platform or channel"},
      {"channel case", [](Json& m) { m["channel"] = "Stable"; }, "unsupported platform or channel"},
      {"identifier", [](Json& m) { m["model_set_id"] = "-set"; },
       "invalid identifiers, sizes, or payload count"},
      {"memory", [](Json& m) { m["minimum_memory_bytes"] = 0; },
       "invalid identifiers, sizes, or payload count"},
      {"three payloads", [](Json& m) { m["payloads"].push_back(m["payloads"][1]); },
       "invalid identifiers, sizes, or payload count"},
      {"no payloads", [](Json& m) { m["payloads"] = Json::array(); },
       "invalid identifiers, sizes, or payload count"},
      {"two targets", [&](Json& m) { drafter(m)["role"] = "target"; },
       "payload roles must be target and drafter"},
      {"only a drafter", [](Json& m) { m["payloads"].erase(0); },
       "payload roles must be target and drafter"},
      {"reused directory", [&](Json& m) { drafter(m)["directory_name"] = "target"; },
       "invalid payload metadata for gemma4-e2b-assistant"},
      {"upper-case digest", [&](Json& m) { target(m)["archive_sha256"] = hexOf('A'); },
       "invalid payload metadata for gemma4-e2b"},
      {"nested required file", [&](Json& m) { target(m)["required_files"][0] = "a/model.gguf"; },
       "invalid payload metadata for gemma4-e2b"},
      {"dot-dot required file", [&](Json& m) { target(m)["required_files"][0] = ".."; },
       "invalid payload metadata for gemma4-e2b"},
      {"source too long", [&](Json& m) { target(m)["source"] = std::string(257, 's'); },
       "invalid payload metadata for gemma4-e2b"},
      {"url with a blank", [&](Json& m) { target(m)["url"] = "https://models.test/a b"; },
       "invalid payload metadata for gemma4-e2b"},
      {"bad escape", [&](Json& m) { target(m)["url"] = "https://models.test/a%zz"; },
       "invalid payload metadata for gemma4-e2b"},
      {"plain http", [&](Json& m) { target(m)["url"] = "http://models.test/a.zip"; },
       "payload URLs must use HTTPS"},
      {"no scheme", [&](Json& m) { target(m)["url"] = "models.test/a.zip"; },
       "payload URLs must use HTTPS"},
      {"user name", [&](Json& m) { target(m)["url"] = "https://me@models.test/a.zip"; },
       "payload HTTPS URL is invalid"},
      {"no host", [&](Json& m) { target(m)["url"] = "https:///a.zip"; },
       "payload HTTPS URL is invalid"},
      {"query", [&](Json& m) { target(m)["url"] = "https://models.test/a.zip?x=1"; },
       "payload HTTPS URL is not a public immutable URL"},
      {"localhost", [&](Json& m) { target(m)["url"] = "https://localhost/a.zip"; },
       "payload HTTPS URL is not a public immutable URL"},
      {"placeholder path", [&](Json& m) { target(m)["url"] = "https://models.test/PlaceHolder"; },
       "payload HTTPS URL is not a public immutable URL"},
      {"replace-with", [&](Json& m) { target(m)["url"] = "https://models.test/replace-with-x"; },
       "payload HTTPS URL is not a public immutable URL"},
      {"example host", [&](Json& m) { target(m)["url"] = "https://cdn.example.com/a.zip"; },
       "payload HTTPS URL is not a public immutable URL"},
      {"drafter kind", [&](Json& m) { drafter(m)["draft_kind"] = "eagle3"; },
       "drafter settings are invalid"},
      {"drafter block 33", [&](Json& m) { drafter(m)["draft_block_size"] = 33; },
       "drafter settings are invalid"},
      {"drafter block 0", [&](Json& m) { drafter(m)["draft_block_size"] = 0; },
       "drafter settings are invalid"},
      {"target block size", [&](Json& m) { target(m)["draft_block_size"] = 4; },
       "target payload must not contain drafter settings"},
      {"negative file size",
       [&](Json& m) {
         // The total is lowered as well: 200 + (-100) = 100, so the sum agrees and only the
         // negative size is left to refuse.
         target(m)["installed_files"][1]["size_bytes"] = -100;
         target(m)["installed_size_bytes"] = 100;
       },
       "invalid installed-file metadata for gemma4-e2b"},
      {"repeated path", [&](Json& m) { target(m)["installed_files"][1]["path"] = "model.gguf"; },
       "invalid installed-file metadata for gemma4-e2b"},
      {"file sizes overflow",
       [&](Json& m) {
         // Each size fits in 64 bits but their sum does not. The overflow has to be noticed before
         // adding, since signed overflow is undefined in C++ and a wrapped sum could not be
         // trusted in the comparison with the total.
         target(m)["installed_files"][0]["size_bytes"] = INT64_MAX_VALUE;
         target(m)["installed_files"][1]["size_bytes"] = INT64_MAX_VALUE;
       },
       "installed file sizes overflow Int64"},
      {"inventory sum", [&](Json& m) { target(m)["installed_size_bytes"] = 301; },
       "installed-file inventory does not match gemma4-e2b"},
      {"required not installed", [&](Json& m) { target(m)["required_files"][0] = "other.gguf"; },
       "installed-file inventory does not match gemma4-e2b"},
      {"archive sizes overflow",
       [&](Json& m) {
         // Each archive size is valid alone; only the sum over both payloads exceeds the range.
         target(m)["archive_size_bytes"] = INT64_MAX_VALUE;
         drafter(m)["archive_size_bytes"] = INT64_MAX_VALUE;
       },
       "payload sizes overflow Int64"},
      {"installed sizes overflow",
       [&](Json& m) {
         // The target's second file has 100 bytes, so (INT64_MAX - 100) + 100 gives exactly
         // INT64_MAX, which matches the stated total. Its own inventory therefore passes, and the
         // overflow appears only when the payloads are added together.
         for (Json* p : {&target(m), &drafter(m)}) {
           (*p)["installed_files"][0]["size_bytes"] = INT64_MAX_VALUE - 100;
           (*p)["installed_size_bytes"] = INT64_MAX_VALUE;
         }
       },
       "installed sizes overflow Int64"},
      {"free space one short", [](Json& m) { m["minimum_free_space_bytes"] = 2599; },
       "minimum free space does not cover setup files"},
  };
  for (const Mutation& c : cases) {
    // A new copy for each case, so edits do not pile up.
    Json m = goodManifestJson();
    c.change(m);
    EXPECT_EQ(validationError(m), c.message) << c.name;
  }
}

TEST(ManifestValidation, BoundariesThatPass) {
  // Counterparts to the refusals above. Versions "2.36" and "2.36.1" pass where one part or four
  // are refused, and "stable" passes where "Stable" does not. A port and an upper-case scheme are
  // allowed in a URL, and the payloads may come in either order.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"two-part minimum", [](Json& m) { m["minimum_macos"] = "2.36"; }},
      {"three-part minimum", [](Json& m) { m["minimum_macos"] = "2.36.1"; }},
      {"128-character id", [](Json& m) { m["manifest_id"] = std::string(128, 'a'); }},
      {"punctuated id", [](Json& m) { m["manifest_id"] = "a.b_c-1"; }},
      {"upper-case scheme", [](Json& m) { m["payloads"][0]["url"] = "HTTPS://models.test/a.zip"; }},
      {"port", [](Json& m) { m["payloads"][0]["url"] = "https://models.test:8443/a.zip"; }},
      {"stable", [](Json& m) { m["channel"] = "stable"; }},
      {"empty file",
       [](Json& m) {
         // An empty file is allowed. The total drops from 300 to 200 with it, or the inventory
         // rule would refuse the manifest.
         m["payloads"][0]["installed_files"][1]["size_bytes"] = 0;
         m["payloads"][0]["installed_size_bytes"] = 200;
       }},
      {"free space exactly", [](Json& m) { m["minimum_free_space_bytes"] = 2600; }},
      {"drafter before target", [](Json& m) { std::swap(m["payloads"][0], m["payloads"][1]); }},
  };
  for (const auto& [name, change] : cases) {
    Json m = goodManifestJson();
    change(m);
    EXPECT_EQ(validationError(m), "") << name;
  }
  // One character past the longest identifier that passed above.
  Json longId = goodManifestJson();
  longId["manifest_id"] = std::string(129, 'a');
  EXPECT_EQ(validationError(longId), "invalid identifiers, sizes, or payload count");
  // Punctuation may appear inside an identifier, as in "a.b_c-1", but not at its start.
  Json dotId = goodManifestJson();
  dotId["manifest_id"] = ".hidden";
  EXPECT_EQ(validationError(dotId), "invalid identifiers, sizes, or payload count");
}

TEST(ManifestValidation, OnePayloadSetHasOnlyATarget) {
  Json m = goodManifestJson();
  // Removes the drafter, which is optional; a set holding only a drafter is refused above.
  m["payloads"].erase(1);
  // The space needed falls with the payload: 1300 bytes for one against 2600 for two. One byte
  // less is refused.
  m["minimum_free_space_bytes"] = 1300;
  EXPECT_EQ(validationError(m), "");
  m["minimum_free_space_bytes"] = 1299;
  EXPECT_EQ(validationError(m), "minimum free space does not cover setup files");
}

// Describes a download that is itself the model file, with no archive around it. The archive and
// the single installed file therefore share one size, 200, and one digest, and the tests below
// break that agreement one point at a time.
Json ggufPayload() {
  Json p = testing::goodPayloadJson("target");
  p["archive_format"] = "gguf";
  p["archive_size_bytes"] = 200;
  p["installed_size_bytes"] = 200;
  p["archive_sha256"] = hexOf('c');
  p["installed_files"] = Json::array(
      {Json{{"path", "gemma-4-E2B-it-Q4_0.gguf"}, {"size_bytes", 200}, {"sha256", hexOf('c')}}});
  p["required_files"] = Json::array({"gemma-4-E2B-it-Q4_0.gguf"});
  return p;
}

TEST(ManifestValidation, GgufDownloadIsTheOneInstalledFile) {
  // Puts the given payload in place of both fixture payloads, so the set consists of a target
  // alone.
  auto withTarget = [](const Json& payload) {
    Json m = goodManifestJson();
    m["payloads"] = Json::array({payload});
    return m;
  };
  EXPECT_EQ(validationError(withTarget(ggufPayload())), "");
  Json zip = ggufPayload();
  // A null format is read as a zip, for which equal archive and file values are allowed but not
  // demanded.
  zip["archive_format"] = nullptr;
  EXPECT_EQ(validationError(withTarget(zip)), "");  // also a valid zip description

  const std::string refused = "invalid payload metadata for gemma4-e2b";
  // Every mismatch ends in the same metadata message, so the case name is what tells a failure
  // apart.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> mismatches = {
      {"other format", [](Json& p) { p["archive_format"] = "tar"; }},
      {"digest differs", [&](Json& p) { p["archive_sha256"] = hexOf('f'); }},
      {"archive size differs", [](Json& p) { p["archive_size_bytes"] = 201; }},
      {"not a .gguf",
       [](Json& p) {
         // The required file is renamed too, so it still matches the inventory and the suffix is
         // the only fault.
         p["installed_files"][0]["path"] = "model.bin";
         p["required_files"][0] = "model.bin";
       }},
      {"two files",
       [&](Json& p) {
         // The added file has size 0, which keeps the total at 200; what is wrong is the number of
         // files.
         p["installed_files"].push_back(
             Json{{"path", "b.gguf"}, {"size_bytes", 0}, {"sha256", hexOf('0')}});
       }},
  };
  for (const auto& [name, change] : mismatches) {
    Json p = ggufPayload();
    change(p);
    EXPECT_EQ(validationError(withTarget(p)), refused) << name;
  }
}

TEST(ManifestValidation, VersionAndIdentifierRules) {
  EXPECT_TRUE(isDottedVersion("2.36"));
  EXPECT_TRUE(isDottedVersion("\xD9\xA2.\xD9\xA3"));  // Arabic-Indic digits are numbers too
  // An empty part between two dots is not a number, so the version is refused.
  EXPECT_FALSE(isDottedVersion("2..36"));
  EXPECT_FALSE(isDottedVersion("2.x"));
  // An identifier may start with a digit. Unlike version digits, its characters must be ASCII, so
  // the accented letter in the last line is refused.
  EXPECT_TRUE(isSafeIdentifier("9abc"));
  EXPECT_FALSE(isSafeIdentifier(""));
  EXPECT_FALSE(isSafeIdentifier("a b"));
  EXPECT_FALSE(isSafeIdentifier("caf\xC3\xA9"));
}

}  // namespace
}  // namespace kestrane
