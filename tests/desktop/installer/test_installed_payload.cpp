/*
 * Tests the check of an installed model folder against its manifest payload, together with the
 * digests and name summaries made from the same payload data. Fixtures write a folder and return
 * the payload that describes it; a test then disturbs the folder or the payload and compares the
 * exact reason given. The digest tests need no folder: they start from one fixed payload, pin its
 * digest to golden values, and then vary a field or an order to show what the digest depends on.
 */
#include "desktop/installer/installed_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/desktop/installer/model_folder_fixture.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::GgufLayout;
using testing::makePayloadFolder;
using testing::writeGguf;
using testing::writeText;

// An accepted payload has no reason, which becomes the empty string here, so tests can compare
// success and refusal in the same way.
std::string reasonOf(const fs::path& folder, const KSModelPayload& payload) {
  return validateInstalledPayload(folder, payload).value_or("");
}

TEST(InstalledPayload, ValidTargetAndDrafterFolders) {
  testing::TempDir dir;
  const KSModelPayload target = makePayloadFolder(dir / "target", "target");
  const KSModelPayload drafter = makePayloadFolder(dir / "drafter", "drafter");
  EXPECT_EQ(reasonOf(dir / "target", target), "");
  EXPECT_EQ(reasonOf(dir / "drafter", drafter), "");
}

TEST(InstalledPayload, FolderAndEntryRules) {
  testing::TempDir dir;
  const KSModelPayload target = makePayloadFolder(dir / "target", "target");
  // The link leads to a folder that passes when named directly, so the refusal is due to the link
  // itself. An absent folder gets the same text, so the reason does not tell the two apart.
  fs::create_directory_symlink(dir / "target", dir / "linked");
  EXPECT_EQ(reasonOf(dir / "linked", target), "directory is missing or unsafe");
  EXPECT_EQ(reasonOf(dir / "absent", target), "directory is missing or unsafe");

  // Each odd entry is removed before the next one is added, so an expectation sees a single fault.
  // The later link points at a listed file in the same folder and is still refused.
  fs::create_directory(dir / "target" / "sub");
  EXPECT_EQ(reasonOf(dir / "target", target), "installed files contain an unsupported entry");
  fs::remove(dir / "target" / "sub");
  fs::create_symlink(dir / "target" / "README.md", dir / "target" / "link.md");
  EXPECT_EQ(reasonOf(dir / "target", target), "installed files contain an unsupported entry");
  fs::remove(dir / "target" / "link.md");

  // A plain file gets past the entry rule and is caught by the inventory comparison instead.
  // Hidden names are not skipped.
  writeText(dir / "target" / ".DS_Store", "x");
  EXPECT_EQ(reasonOf(dir / "target", target),
            "installed file inventory does not match the manifest (missing: none; unexpected: "
            "\".DS_Store\")");
}

TEST(InstalledPayload, InventorySummaryListsEightAndCountsTheRest) {
  testing::TempDir dir;
  KSModelPayload target = makePayloadFolder(dir / "target", "target");
  // Ten entries with no file behind them are added from missing-9 down to missing-0. The expected
  // text runs upward, so the names must be sorted before the list is cut: eight are printed and
  // the other 10 - 8 = 2 are only counted.
  for (int i = 9; i >= 0; --i) {
    target.installedFiles.push_back({"missing-" + std::to_string(i), 1, std::string(64, '0')});
  }
  EXPECT_EQ(reasonOf(dir / "target", target),
            "installed file inventory does not match the manifest (missing: \"missing-0\", "
            "\"missing-1\", \"missing-2\", \"missing-3\", \"missing-4\", \"missing-5\", "
            "\"missing-6\", \"missing-7\", and 2 more; unexpected: none)");
}

TEST(InstalledPayload, SizesThenDigests) {
  testing::TempDir dir;
  const KSModelPayload target = makePayloadFolder(dir / "target", "target");
  writeText(dir / "target" / "README.md", "TARGET notes\n");  // same size, other bytes
  EXPECT_EQ(reasonOf(dir / "target", target), "installed file checksum does not match: README.md");
  // Five bytes in place of 13 change the size and the digest alike, yet the size is reported, so
  // sizes have to be compared before digests.
  writeText(dir / "target" / "README.md", "short");
  EXPECT_EQ(reasonOf(dir / "target", target), "installed file size does not match: README.md");
}

TEST(InstalledPayload, RequiredFiles) {
  testing::TempDir dir;
  KSModelPayload target = makePayloadFolder(dir / "target", "target");
  // The parent step makes the path itself unacceptable, whatever is on disk. The plain name tried
  // next passes that rule and fails because the folder has no such file.
  target.requiredFiles = {"../model.gguf"};
  EXPECT_EQ(reasonOf(dir / "target", target), "manifest contains an unsafe path");
  target.requiredFiles = {"config.json"};
  EXPECT_EQ(reasonOf(dir / "target", target), "required file is missing or unsafe: config.json");
}

// Each case builds a folder whose only fault is the one named.
TEST(InstalledPayload, ModelReasons) {
  // The build function fills an empty folder; the role decides whether the target or the drafter
  // rules apply to it.
  struct Case {
    const char* name;
    std::string role;
    std::function<void(const fs::path&)> build;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no gguf", "target", [](const fs::path& f) { writeText(f / "weights.bin", "w"); },
       "model weights are missing"},
      {"only a projector", "target",
       [](const fs::path& f) { writeGguf(f / "mmproj-gemma4.gguf", {}); },
       "model weights are missing"},
      {"two models", "target",
       [](const fs::path& f) {
         // Two models that are not shards of one another leave no single choice, and this is
         // reported with the same text as having no weights.
         writeGguf(f / "a.gguf", {});
         writeGguf(f / "b.gguf", {});
       },
       "model weights are missing"},
      {"missing shard", "target",
       [](const fs::path& f) {
         // The first header announces three shards but only 1 and 2 are written, so the third is
         // the one not found.
         writeGguf(f / "m-00001-of-00003.gguf", {.splitCount = 3});
         writeGguf(f / "m-00002-of-00003.gguf", {});
       },
       "a referenced model shard is missing"},
      {"unreadable header", "target", [](const fs::path& f) { writeText(f / "m.gguf", "GGUF?"); },
       "model metadata is invalid"},
      {"no architecture", "target",
       [](const fs::path& f) { writeGguf(f / "m.gguf", {.architecture = std::nullopt}); },
       "model metadata is invalid"},
      {"llama target", "target",
       [](const fs::path& f) { writeGguf(f / "m.gguf", {.architecture = "llama"}); },
       "target configuration is incompatible"},
      {"8-bit target", "target",
       [](const fs::path& f) { writeGguf(f / "m.gguf", {.fileType = 7}); },
       "target quantization is incompatible"},
      {"no file type", "target",
       [](const fs::path& f) { writeGguf(f / "m.gguf", {.fileType = std::nullopt}); },
       "target quantization is incompatible"},
      {"gemma4 drafter", "drafter", [](const fs::path& f) { writeGguf(f / "m.gguf", {}); },
       "drafter configuration is incompatible"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path folder = dir / "payload";
    fs::create_directories(folder);
    c.build(folder);
    // The payload is described after the files are written, so inventory, sizes and digests agree
    // with the folder and the check gets as far as the model rules.
    const KSModelPayload payload = testing::describeFolder(folder, c.role, {});
    EXPECT_EQ(reasonOf(folder, payload), c.reason) << c.name;
  }
}

TEST(InstalledPayload, CompleteSplitAndFourBitTypesPass) {
  // A new folder for each accepted type keeps the shards of one pass out of the next.
  for (unsigned type : FOUR_BIT_FILE_TYPES) {
    testing::TempDir dir;
    const fs::path folder = dir / "payload";
    fs::create_directories(folder);
    writeGguf(folder / "m-00001-of-00002.gguf", {.fileType = type, .splitCount = 2});
    writeGguf(folder / "m-00002-of-00002.gguf", {});
    // A projector beside the model must not count as a second model or be held to the target's
    // architecture; otherwise this folder would be refused.
    writeGguf(folder / "mmproj-m.gguf", {.architecture = "clip"});
    EXPECT_EQ(reasonOf(folder, testing::describeFolder(folder, "target", {})), "") << type;
  }
}

// The golden digests below are computed from these exact values, so editing one of them breaks
// those tests. The files are deliberately not in name order.
KSModelPayload digestPayload() {
  KSModelPayload p;
  p.role = "target";
  p.installedFiles = {{"b.gguf", 10, std::string(64, 'b')}, {"a.txt", 0, std::string(64, 'a')}};
  return p;
}

TEST(SetDigests, FramedFieldsAndDomainTags) {
  std::string buffer;
  // A field is framed as its length, a colon, its bytes and a closing NUL. For "abc" that is 1 + 1
  // + 3 + 1 = 6 bytes, and the explicit 6 keeps the NUL that a plain literal would lose.
  appendDigestField(buffer, "abc");
  EXPECT_EQ(buffer, std::string("3:abc\0", 6));
  EXPECT_EQ(INSTALLED_FILES_DIGEST_TAG.size(), 28u);
  EXPECT_EQ(MODEL_CONTENT_DIGEST_TAG.size(), 26u);

  // A golden value computed independently (Python hashlib over the same framing): the tags
  // and the framing must never change, or receipts written earlier stop matching.
  EXPECT_EQ(installedFilesDigest(digestPayload()),
            "10d1da1f88dfe2c688400c5755b1a9eadcea06af8661c24a323dae63494715c9");
}

TEST(SetDigests, OrderFreeButEveryFieldCounts) {
  const KSModelPayload base = digestPayload();
  KSModelPayload reordered = base;
  std::reverse(reordered.installedFiles.begin(), reordered.installedFiles.end());
  EXPECT_EQ(installedFilesDigest(reordered), installedFilesDigest(base));
  // Each pass changes one field of a fresh copy: the path, then the size from 10 to 11, then the
  // file digest. A digest that ignored one of them would fail on that pass.
  for (int field = 0; field < 3; ++field) {
    KSModelPayload changed = base;
    if (field == 0) changed.installedFiles[0].path = "c.gguf";
    if (field == 1) changed.installedFiles[0].sizeBytes = 11;
    if (field == 2) changed.installedFiles[0].sha256 = std::string(64, 'c');
    EXPECT_NE(installedFilesDigest(changed), installedFilesDigest(base)) << field;
  }

  KSInstallerManifest m;
  m.modelSetID = "set";
  // The two payloads differ in role alone, so swapping them tests that the order of payloads does
  // not reach the digest.
  KSModelPayload drafter = base;
  drafter.role = "drafter";
  m.payloads = {base, drafter};
  KSInstallerManifest swapped = m;
  std::swap(swapped.payloads[0], swapped.payloads[1]);
  EXPECT_EQ(modelContentDigest(m),
            "034cfaa0747f24a91c11cbc959270531b95498bb62e8bffb4496f88fd109fb3f");  // golden
  EXPECT_EQ(modelContentDigest(swapped), modelContentDigest(m));
  KSInstallerManifest urlChanged = m;
  // Where the archive comes from and how large it is do not describe the installed content, so the
  // digest stays the same. The revision below does count.
  urlChanged.payloads[0].url = "https://elsewhere.test/a";
  urlChanged.payloads[0].archiveSizeBytes = 5;
  EXPECT_EQ(modelContentDigest(urlChanged), modelContentDigest(m));
  KSInstallerManifest revised = m;
  revised.payloads[0].revision = "r2";
  EXPECT_NE(modelContentDigest(revised), modelContentDigest(m));

  // Entries keep the order of the manifest, here drafter first. The path is cut to start at
  // Models, without the leading /support.
  const auto entries = receiptPayloads(swapped, "/support/Models/Sets/set-0123");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].role, "drafter");
  EXPECT_EQ(entries[1].relativePath, "Models/Sets/set-0123/");
}

TEST(SummarizeNames, ClipsAndEscapes) {
  EXPECT_EQ(summarizeNames({}), "none");
  // Quotes, backslashes and line breaks are escaped, so a strange file name cannot break the
  // quoted list or spill onto another line.
  EXPECT_EQ(summarizeNames({"a\"b\\c\nd"}), "\"a\\\"b\\\\c\\nd\"");
  // Of 130 characters 120 are kept, and the three bytes after them are one UTF-8 ellipsis, placed
  // inside the closing quote.
  const std::string longName(130, 'x');
  EXPECT_EQ(summarizeNames({longName}), "\"" + std::string(120, 'x') + "\xE2\x80\xA6\"");
}

}  // namespace
}  // namespace kestrane
