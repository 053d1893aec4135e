/*
 * Exercises the file-system helpers of the installer on real temporary folders: path rules, checks
 * that do not follow links, syncing, renaming and the exchange of two folders. The tests cover
 * refusals as closely as successes, including which exception type is thrown and whether anything
 * moved. The exchange across volumes needs two private mounts and is skipped where the system does
 * not permit them.
 */
#include "desktop/installer/installer_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/installer/installer_error.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

TEST(SafeRelativePath, Table) {
  // A path is judged by its components: empty ones, "." and ".." are refused, while "..a" and
  // "a..." are ordinary names. The last entry passes an explicit length of 3 so that the NUL in
  // the middle stays part of the text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},     {"/a", false},     {"a\\b", false},
      {"a//b", false}, {"a/", false},     {"/", false},
      {"./a", false},  {"a/../b", false}, {"..", false},
      {"a", true},     {"a.b", true},     {"a/b", true},
      {"..a", true},   {"a...", true},    {std::string("a\0b", 3), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isSafeRelativePath(text), expected) << text;
  // Safe as a relative path, but a file name must be a single component.
  EXPECT_FALSE(isSafeFileName("a/b"));
  EXPECT_TRUE(isSafeFileName("model.gguf"));
}

TEST(RealItems, LinksAreNeverRealAndSizesOnlyForRealFiles) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder");
  // The temporary stream closes at the end of the statement, so all five bytes are on disk before
  // the size is read.
  std::ofstream(dir / "file") << "12345";
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "file", dir / "file-link");
  EXPECT_TRUE(isRealItem(dir / "folder", RealItemKind::folder));
  EXPECT_FALSE(isRealItem(dir / "folder", RealItemKind::regularFile));
  EXPECT_FALSE(isRealItem(dir / "folder-link", RealItemKind::folder));
  EXPECT_TRUE(isRealItem(dir / "file", RealItemKind::regularFile));
  EXPECT_FALSE(isRealItem(dir / "file-link", RealItemKind::regularFile));
  EXPECT_FALSE(isRealItem(dir / "absent", RealItemKind::regularFile));
  EXPECT_EQ(regularFileSize(dir / "file"), 5);
  // Zero stands for "not a regular file" as well as for an empty one, so the size alone cannot
  // tell a caller which it was.
  EXPECT_EQ(regularFileSize(dir / "file-link"), 0);
  EXPECT_EQ(regularFileSize(dir / "folder"), 0);
  EXPECT_GT(availableDiskBytes(dir.path()), 0);
  EXPECT_EQ(availableDiskBytes(dir / "absent"), 0);
}

TEST(SyncAndRename, PrimitivesAndTheirRefusals) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "file") << "x";
  EXPECT_NO_THROW(syncDirectory(dir.path()));
  EXPECT_NO_THROW(syncRegularFile(dir / "file"));
  // A try block is used because the message is checked too; ADD_FAILURE catches the case where
  // nothing is thrown. The message carries only the last path component.
  try {
    syncRegularFile(dir / "folder");
    ADD_FAILURE() << "a folder was synced as a file";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.description(), "Downloaded file is unsafe: folder");
  }
  // An absent folder surfaces as the system error with its errno value, not as an installer error.
  try {
    syncDirectory(dir / "absent");
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  renameItem(dir / "file", dir / "moved");
  EXPECT_TRUE(fs::exists(dir / "moved"));
  // The first rename took the source away, so a second one has nothing to move.
  EXPECT_THROW(renameItem(dir / "file", dir / "again"), std::system_error);
}

TEST(SwapDirectories, ExchangesTwoFoldersOnOneVolume) {
  testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "from-a") << "a";
  // The marker starts in a only, so finding it in b and no longer in a shows a true exchange and
  // not a copy.
  swapDirectories(dir / "a", dir / "b");
  EXPECT_TRUE(fs::exists(dir / "b" / "from-a"));
  EXPECT_FALSE(fs::exists(dir / "a" / "from-a"));
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_THROW(swapDirectories(dir / "link", dir / "b"), KSInstallerError);
}

TEST(SwapDirectories, RefusesTwoVolumesAndMovesNothing) {
  testing::TempDir dir;
  const fs::path first = dir / "first", second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  // Each folder gets its own mount, which puts the two sets on different volumes. The outcome
  // comes back as text, and every return builds a std::string because a lambda's return statements
  // must agree on one type.
  const auto result = testing::runWithPrivateTmpfs({first, second}, 1 << 20, [&] {
    fs::create_directories(first / "set");
    fs::create_directories(second / "set");
    std::ofstream(first / "set" / "marker") << "first";
    try {
      swapDirectories(first / "set", second / "set");
      return std::string("swapped");
    } catch (const KSInstallerError& error) {
      // If the marker had moved, the suffix would be added and the final comparison would fail
      // even with the right error.
      const bool unmoved =
          fs::exists(first / "set" / "marker") && !fs::exists(second / "set" / "marker");
      return std::string(error.what()) + (unmoved ? "" : " (but something moved)");
    }
  });
  if (result.skipped) GTEST_SKIP() << "namespaces refused here: " << result.text;
  EXPECT_EQ(result.text, "Model-set replacement paths are unsafe or cross-volume.");
}

TEST(PartialDownloadName, CarriesDigestAndSize) {
  KSModelPayload p;
  p.archiveSHA256 = std::string(64, 'a');
  p.archiveSizeBytes = 1000;
  // Payloads that differ in archive digest or size get different names, so their partial downloads
  // do not share a file.
  EXPECT_EQ(partialDownloadName(p), "sha256-" + std::string(64, 'a') + "-1000.zip.part");
}

}  // namespace
}  // namespace kestrane
