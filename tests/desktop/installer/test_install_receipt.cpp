/*
 * Checks how an installed model set is named, recorded in a receipt, recognised again and cleaned
 * up after. InstalledSet lays out a valid set folder without a receipt; tests then call
 * recordReceipt or installedModelSet, damage something on disk and ask again. Two questions are
 * kept apart throughout: receiptMatches judges the recorded file, while installedModelSet judges
 * the model folders and rewrites a receipt that does not match. The last tests cover the low-level
 * write, which must leave either the old or the new receipt and no temporary.
 */
#include "desktop/installer/install_receipt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/common/json.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "tests/desktop/installer/model_folder_fixture.h"
#include "tests/support/private_mounts.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

// Returns the exact bytes; a file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A support folder with the manifest's set installed in its set folder.
struct InstalledSet {
  // Must stay first: `support` is initialised from it, and members are initialised in declaration
  // order.
  testing::TempDir dir;
  fs::path support = dir / "support";
  KSLoadedManifest loaded;
  fs::path setFolder;

  // The payloads are made in a scratch folder first, because the set folder's name depends on them
  // and is unknown until they exist.
  explicit InstalledSet(bool withDrafter = true) {
    loaded.manifest.modelSetID = "gemma4-set";
    loaded.sha256 = std::string(64, 'f');
    const fs::path scratch = dir / "scratch";
    loaded.manifest.payloads.push_back(testing::makePayloadFolder(scratch / "target", "target"));
    if (withDrafter) {
      loaded.manifest.payloads.push_back(
          testing::makePayloadFolder(scratch / "drafter", "drafter"));
    }
    setFolder = modelSetFolder(loaded, support);
    // Only the parent is created; the rename then turns the scratch folder into the set folder,
    // with "target" and "drafter" directly inside.
    fs::create_directories(setFolder.parent_path());
    fs::rename(scratch, setFolder);
  }
  fs::path receiptFile() const { return support / "Manifests" / "installed-models.json"; }
};

// The name is the set id, a dash and 16 more characters that depend on the payloads.
TEST(ModelSetFolder, NameFollowsThePayloadsNotTheirOrder) {
  InstalledSet set;
  const std::string name = set.setFolder.filename().string();
  EXPECT_TRUE(name.starts_with("gemma4-set-"));
  EXPECT_EQ(name.size(), std::string("gemma4-set-").size() + 16);
  KSLoadedManifest swapped = set.loaded;
  std::swap(swapped.manifest.payloads[0], swapped.manifest.payloads[1]);
  EXPECT_EQ(modelSetFolder(swapped, set.support), set.setFolder);
  KSLoadedManifest moved = set.loaded;
  // Where a payload is downloaded from does not affect the name, so changing mirrors keeps an
  // installed set valid.
  moved.manifest.payloads[0].url = "https://mirror.test/other.zip";
  moved.manifest.payloads[0].source = "Elsewhere";
  EXPECT_EQ(modelSetFolder(moved, set.support), set.setFolder);
  KSLoadedManifest resized = set.loaded;
  // One byte of difference in an archive's size is enough to name another folder.
  resized.manifest.payloads[1].archiveSizeBytes += 1;
  EXPECT_NE(modelSetFolder(resized, set.support), set.setFolder);
  EXPECT_EQ(set.setFolder.parent_path(), set.support / "Models" / "Sets");
}

TEST(InstallReceipt, FileFormEscapesSlashesAndEndsWithALineFeed) {
  InstalledSet set;
  // The pinned time is 2026-03-01T09:30:00Z. It has to hold until the end of the test, because
  // buildReceipt runs again below and its result is compared with the recorded one.
  ScopedClockOverride clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1772357400)));
  recordReceipt(set.loaded, set.setFolder, set.support);
  const std::string bytes = readAll(set.receiptFile());
  EXPECT_TRUE(bytes.ends_with("}\n"));
  // In the file each slash of the path appears as a backslash and a slash; the search for the
  // plain "Models/Sets" further down makes sure no unescaped form slipped in.
  EXPECT_NE(bytes.find("\"set_relative_path\" : \"Models\\/Sets\\/gemma4-set-"), std::string::npos);
  EXPECT_NE(bytes.find("\"activated_at\" : \"2026-03-01T09:30:00Z\""), std::string::npos);
  EXPECT_EQ(bytes.find("Models/Sets"), std::string::npos);
  EXPECT_LT(bytes.find("\"activated_at\""), bytes.find("\"app_version\""));  // sorted keys
  const KSInstallReceipt decoded = decodeReceipt(bytes);
  EXPECT_EQ(decoded, buildReceipt(set.loaded, set.setFolder));
  // The manifest lists the target first, so the receipt does not simply follow the manifest's
  // order.
  EXPECT_EQ(decoded.payloads.front().role, "drafter");
  EXPECT_EQ(fs::status(set.receiptFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(set.support / "Manifests")) {
    EXPECT_EQ(entry.path().filename(), "installed-models.json");  // no temporary left
  }
}

// The fixture writes no receipt, so the set is recognised from its folders alone, and the call
// itself records the receipt that matches at the end.
TEST(InstalledModelSet, AnswersTheSetAndAdoptsAReceipt) {
  InstalledSet set;
  const auto models = installedModelSet(set.loaded, set.support, false);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->target, set.setFolder / "target");
  EXPECT_EQ(models->drafter, set.setFolder / "drafter");
  EXPECT_EQ(models->draftKind, "mtp");
  EXPECT_EQ(models->draftBlockSize, 4);
  EXPECT_TRUE(receiptMatches(set.loaded, set.setFolder, set.support));
}

TEST(InstalledModelSet, OnlyATargetMeansNoDrafter) {
  InstalledSet set(/*withDrafter=*/false);
  const auto models = installedModelSet(set.loaded, set.support, false);
  ASSERT_TRUE(models);
  EXPECT_FALSE(models->drafter.has_value());
  EXPECT_FALSE(models->draftKind.has_value());
}

// Each case spoils one field of a good receipt. The receipt must stop matching, but since the
// folders are intact the set is still found, and that lookup puts a matching receipt back.
TEST(InstalledModelSet, DamagedReceiptsAreRewrittenWhenTheFoldersAreValid) {
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> damages = {
      {"schema 1", [](Json& r) { r["schema_version"] = 1; }},
      {"other mode", [](Json& r) { r["mode"] = "dflash"; }},
      {"fractional time", [](Json& r) { r["activated_at"] = "2026-03-01T09:30:00.250Z"; }},
      {"zone-less time", [](Json& r) { r["activated_at"] = "2026-03-01T09:30:00"; }},
      {"other content digest", [](Json& r) { r["model_content_sha256"] = std::string(64, '0'); }},
      {"missing key", [](Json& r) { r.erase("payloads"); }},
  };
  for (const auto& [name, damage] : damages) {
    // A fresh set for each case, so one damage cannot hide behind another.
    InstalledSet set;
    recordReceipt(set.loaded, set.setFolder, set.support);
    Json receipt = json_loads(readAll(set.receiptFile())).value;
    damage(receipt);
    // This output need not have the layout recordReceipt writes. That is not what causes the
    // mismatch: the older-build test below rewrites its receipt the same way and still matches.
    std::ofstream(set.receiptFile(), std::ios::binary | std::ios::trunc) << json_dumps(receipt);
    EXPECT_FALSE(receiptMatches(set.loaded, set.setFolder, set.support)) << name;
    EXPECT_TRUE(installedModelSet(set.loaded, set.support, false)) << name;
    EXPECT_TRUE(receiptMatches(set.loaded, set.setFolder, set.support)) << name;
  }
}

// The changed fields tell which build and manifest wrote the receipt and when, not which models
// are installed, so an app update does not invalidate it.
TEST(InstalledModelSet, OlderBuildsReceiptStillMatches) {
  InstalledSet set;
  recordReceipt(set.loaded, set.setFolder, set.support);
  Json receipt = json_loads(readAll(set.receiptFile())).value;
  receipt["manifest_id"] = "older";
  receipt["app_version"] = "0.0.1";
  receipt["runtime_abi"] = "older-abi";
  receipt["manifest_sha256"] = std::string(64, '1');
  // A numeric zone offset is accepted, unlike the time without a zone in the damaged cases.
  receipt["activated_at"] = "2025-01-01T00:00:00+02:00";
  std::ofstream(set.receiptFile(), std::ios::binary | std::ios::trunc) << json_dumps(receipt);
  EXPECT_TRUE(receiptMatches(set.loaded, set.setFolder, set.support));
}

TEST(InstalledModelSet, ASymlinkedReceiptIsReplacedByARealFile) {
  InstalledSet set;
  recordReceipt(set.loaded, set.setFolder, set.support);
  // The content is moved unchanged, so only the link can make the match fail.
  fs::rename(set.receiptFile(), set.dir / "real-receipt.json");
  fs::create_symlink(set.dir / "real-receipt.json", set.receiptFile());
  EXPECT_FALSE(receiptMatches(set.loaded, set.setFolder, set.support));
  EXPECT_TRUE(installedModelSet(set.loaded, set.support, false));
  EXPECT_TRUE(isRealItem(set.receiptFile(), RealItemKind::regularFile));
}

TEST(InstalledModelSet, ADeletedModelFileMeansNoSet) {
  InstalledSet set;
  ASSERT_TRUE(installedModelSet(set.loaded, set.support, false));
  fs::remove(set.setFolder / "drafter" / "README.md");
  // A matching receipt is no proof that the files are there: the receipt still agrees with the
  // manifest, and only the look into the folders notices the missing file.
  EXPECT_TRUE(receiptMatches(set.loaded, set.setFolder, set.support));
  EXPECT_FALSE(installedModelSet(set.loaded, set.support, false));
}

// The last argument of installedModelSet asks for the clean-up; the other tests pass false.
TEST(CleanUp, RemovesLeftoversOnlyWhenTheLockIsFree) {
  InstalledSet set;
  const fs::path staging = set.support / "Models" / ".staging" / "attempt";
  const fs::path partials = set.support / "Downloads" / ".payloads-v1";
  fs::create_directories(staging);
  fs::create_directories(partials);
  const fs::path ours = partials / partialDownloadName(set.loaded.manifest.payloads[0]);
  const fs::path other = partials / ("sha256-" + std::string(64, '9') + "-5.zip.part");
  std::ofstream(ours) << "partial";
  std::ofstream(other) << "other";

  // Another holder of the setup lock: nothing is touched.
  const fs::path lockFile = set.support / "Downloads" / "setup.lock";
  // flock locks belong to the open file description, so this separate open conflicts with the
  // clean-up's own attempt even within one process. Closing the descriptor releases the lock.
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A busy lock only skips the clean-up; the set is still reported.
  ASSERT_TRUE(installedModelSet(set.loaded, set.support, true));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(ours));
  ::close(held);

  ASSERT_TRUE(installedModelSet(set.loaded, set.support, true));
  EXPECT_FALSE(fs::exists(set.support / "Models" / ".staging"));
  // The set is installed, so a partial download of one of its own payloads has no further use.
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(other));  // another manifest's download stays
  EXPECT_TRUE(fs::exists(set.setFolder / "target"));
}

TEST(WriteReceiptData, ReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path file = dir / "Manifests" / "installed-models.json";
  writeReceiptData("first\n", file);
  writeReceiptData("second\n", file);
  EXPECT_EQ(readAll(file), "second\n");
  // Exactly one entry may remain: the receipt, with no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Manifests"), fs::directory_iterator()), 1);
}

// The receipt folder is read-only (a read-only mount, which binds root too).
TEST(WriteReceiptData, AnUncreatableTemporaryKeepsTheOldReceipt) {
  testing::TempDir dir;
  const fs::path file = dir / "Manifests" / "installed-models.json";
  writeReceiptData("second\n", file);
  // The callback reports its outcome as text: the mount's refusal, "written" or the error's
  // description. Only the expected description passes the comparison below.
  auto result = testing::runInPrivateMounts([&]() -> std::string {
    // Binds the folder over itself read-only, so the old receipt stays readable at the same path
    // while nothing new can be created next to it.
    if (std::string refused = testing::bindOver(dir / "Manifests", dir / "Manifests", true);
        !refused.empty()) {
      return refused;
    }
    try {
      writeReceiptData("third\n", file);
      return "written";
    } catch (const KSInstallerError& error) {
      return error.description();
    }
  });
  if (result.skipped) GTEST_SKIP() << "namespaces refused here: " << result.text;
  EXPECT_EQ(result.text, "Could not create a temporary receipt.");
  // The failure comes before the old receipt is replaced, so its content survives.
  EXPECT_EQ(readAll(file), "second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Manifests"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kestrane
