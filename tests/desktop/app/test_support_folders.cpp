/*
 * Checks how the app finds and prepares its places on disk: the private support folder, its move
 * from an earlier name, the data folder, the runtime and the bundle's version. Tests that touch
 * files work in a temporary directory, and environment values are passed in as arguments, so the
 * results don't depend on the user's own setup. Steps within a test build on each other, since a
 * later call meets the files an earlier one left; keep their order.
 */
#include "desktop/app/support_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/desktop/app/app_fixture.h"
#include "tests/support/private_mounts.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  // A failed stat doesn't stop the test. The zeroed struct then gives mode 0, so the caller's
  // comparison with 0700 fails as well.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so a
  // folder with one of those set doesn't pass as 0700.
  return st.st_mode & 07777;
}

TEST(SupportFolders, MakesNinePrivateSubfoldersAndNarrowsWidenedOnes) {
  TempDir temp;
  const fs::path root = temp / "Kestrane";
  prepareSupportFolders(root);
  EXPECT_EQ(modeOf(root), 0700u);
  for (auto name : SUPPORT_SUBFOLDERS) EXPECT_EQ(modeOf(root / name), 0700u) << name;
  EXPECT_EQ(SUPPORT_SUBFOLDERS.size(), 9u);

  fs::permissions(root / "Models", fs::perms::all, fs::perm_options::replace);
  // Replacing is the default here, so the root becomes 0741: wider than allowed for the group and
  // for others. The second preparation has to narrow existing folders, not only create missing
  // ones.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  prepareSupportFolders(root);
  EXPECT_EQ(modeOf(root / "Models"), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);
}

TEST(SupportFolders, ASubfolderThatIsAFileStopsThePreparation) {
  TempDir temp;
  const fs::path root = temp / "Kestrane";
  // The checks below depend on the order of SUPPORT_SUBFOLDERS: Runtime before Models, Downloads
  // after it. Reordering that list means choosing other names here.
  writeFile(root / "Models", "not a folder");
  EXPECT_THROW(prepareSupportFolders(root), fs::filesystem_error);
  // The folders before it were made and protected; the ones after it were not.
  EXPECT_EQ(modeOf(root / "Runtime"), 0700u);
  EXPECT_FALSE(fs::exists(root / "Downloads"));
}

TEST(SupportRoot, MovesTheEarlierFolderOnceAndOnlyWhenTheNewOneIsAbsent) {
  TempDir temp;
  writeFile(temp / "Brindle/chats/gemma4_chats.sqlite", "chats");
  EXPECT_EQ(resolveSupportRoot(temp.path()), temp / "Kestrane");
  EXPECT_EQ(testing::readFile(temp / "Kestrane/chats/gemma4_chats.sqlite"), "chats");
  // The earlier folder has to be gone; a copy would leave it behind and still pass the check
  // above.
  EXPECT_FALSE(fs::exists(temp / "Brindle"));

  // Both present: the new one is used and the old one stays as it is.
  writeFile(temp / "Brindle/left.txt", "old");
  EXPECT_EQ(resolveSupportRoot(temp.path()), temp / "Kestrane");
  EXPECT_EQ(testing::readFile(temp / "Brindle/left.txt"), "old");
  EXPECT_FALSE(fs::exists(temp / "Kestrane/left.txt"));

  TempDir fresh;
  EXPECT_EQ(resolveSupportRoot(fresh.path()), fresh / "Kestrane");
  EXPECT_FALSE(fs::exists(fresh / "Kestrane"));  // made later, by the preparation
}

// The data folder is read-only (a read-only mount, which binds root too): the move fails and
// the earlier folder stays in use, untouched.
TEST(SupportRoot, AFailedMoveKeepsUsingTheEarlierFolder) {
  TempDir temp;
  const fs::path base = temp / "share";
  writeFile(base / "Brindle/Logs/kestrane-desktop.log", "log");
  // The read-only mount exists only inside the private namespace, so the temporary directory can
  // still be deleted afterwards. If the bind is refused, its reason comes back as the text and
  // shows up in the failed comparison, unless the run counts as skipped.
  auto result = testing::runInPrivateMounts([&]() -> std::string {
    if (std::string refused = testing::bindOver(base, base, true); !refused.empty()) {
      return refused;
    }
    return resolveSupportRoot(base).string();
  });
  if (result.skipped) GTEST_SKIP() << "namespaces refused here: " << result.text;
  EXPECT_EQ(result.text, (base / "Brindle").string());
  EXPECT_EQ(testing::readFile(base / "Brindle/Logs/kestrane-desktop.log"), "log");
  EXPECT_FALSE(fs::exists(base / "Kestrane"));
}

TEST(DataFolder, FollowsXdgDataHomeWhenAbsolute) {
  EXPECT_EQ(userDataFolder({{"XDG_DATA_HOME", "/data/me"}}, "/home/me"), "/data/me");
  EXPECT_EQ(userDataFolder({{"XDG_DATA_HOME", "relative"}}, "/home/me"), "/home/me/.local/share");
  EXPECT_EQ(userDataFolder({}, "/home/me"), "/home/me/.local/share");
}

TEST(RuntimeAbi, FileThenEnvironmentThenDevelopmentDefault) {
  TempDir temp;
  AppBundle bundle{temp / "Kestrane.app"};
  const fs::path file = bundle.resource("runtime-abi.txt");
  writeFile(file, "  abi-from-file\n\n");
  EXPECT_EQ(resolveRuntimeABI(bundle, {{"KESTRANE_RUNTIME_ABI", "env"}}), "abi-from-file");
  // A file of nothing but white space counts as no value, so the environment is asked next.
  writeFile(file, " \n\t\n");
  EXPECT_EQ(resolveRuntimeABI(bundle, {{"KESTRANE_RUNTIME_ABI", "env"}}), "env");
  // Neither byte can occur in UTF-8. Text that can't be decoded is passed over like a blank file.
  writeFile(file, "\xff\xfe");
  EXPECT_EQ(resolveRuntimeABI(bundle, {{"KESTRANE_RUNTIME_ABI", "env"}}), "env");
  fs::remove(file);
  EXPECT_EQ(resolveRuntimeABI(bundle, {{"KESTRANE_RUNTIME_ABI", ""}}), "");
  EXPECT_EQ(resolveRuntimeABI(bundle, {}), "development-runtime-v1");
}

TEST(RuntimeRoot, TheDefaultFolderUnlessTheSystemIsNewEnoughAndTheModernOneVerifies) {
  TempDir temp;
  AppBundle bundle{temp / "Kestrane.app"};
  const fs::path fallback = defaultRuntimeRoot(bundle);
  EXPECT_EQ(fallback, bundle.resources() / "GemmaRuntime");
  // The modern folder gets a backend that exists and can be executed, so a missing or unrunnable
  // program can't be the reason it is turned down.
  writeFile(bundle.resources() / "GemmaRuntimeModern/KestraneBackend", "#!/bin/sh\n");
  fs::permissions(bundle.resources() / "GemmaRuntimeModern/KestraneBackend", fs::perms::owner_all);
  // No integrity record: never the modern folder, whatever the system.
  EXPECT_EQ(chooseRuntimeRoot(bundle, fallback, 0), fallback);
  EXPECT_EQ(chooseRuntimeRoot(bundle, fallback, 26), fallback);
}

TEST(AppBundleInfo, ShortVersionOrZeros) {
  TempDir temp;
  AppBundle bundle{temp / "Kestrane.app"};
  EXPECT_EQ(appShortVersion(bundle), "0.0.0");
  writeFile(bundle.infoPlist(), testing::infoPlistXml({{"CFBundleShortVersionString", "2.1"}}));
  EXPECT_EQ(appShortVersion(bundle), "2.1");
  // The key is present but holds an integer. Only a string counts as a version, so the answer is
  // the same as for a missing file.
  writeFile(bundle.infoPlist(),
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString"
            "</key><integer>3</integer></dict></plist>");
  EXPECT_EQ(appShortVersion(bundle), "0.0.0");
  EXPECT_EQ(bundleOfExecutable("/opt/K.app/Contents/MacOS/Kestrane").url, "/opt/K.app");
  // Outside a Contents/MacOS layout the folder that holds the executable stands in for the bundle.
  EXPECT_EQ(bundleOfExecutable("/opt/bin/kestrane").url, "/opt/bin");
}

}  // namespace
}  // namespace kestrane
