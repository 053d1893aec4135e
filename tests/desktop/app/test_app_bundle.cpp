#include "desktop/app/app_bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/common/json.h"
#include "desktop/app/bundle_contents.h"
#include "desktop/app/support_folders.h"
#include "desktop/platform/runtime_folder.h"
#include "tests/desktop/app/app_fixture.h"
#include "tests/desktop/app/desktop_entry_check.h"
#include "tests/support/child_under_test.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

// The bundle the build assembles: its version, runtime ABI and packaged manifest agree, it is
// whole, and it can check copies of itself.
TEST(BuiltBundle, ItsPiecesAgree) {
  const AppBundle bundle{KESTRANE_APP_BUNDLE};
  EXPECT_EQ(appShortVersion(bundle), KESTRANE_APP_VERSION);
  auto info = readInfoPlist(bundle.infoPlist());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->string("CFBundleExecutable"), "Kestrane");
  EXPECT_TRUE(info->string("CFBundleIdentifier"));
  EXPECT_TRUE(isUsableRuntimeFolder(defaultRuntimeRoot(bundle)));
  JsonParse manifest = json_loads(testing::readFile(bundle.resource("installer-manifest.json")));
  ASSERT_TRUE(manifest.ok);
  EXPECT_EQ(resolveRuntimeABI(bundle, {}), manifest.value["runtime_abi"].get<std::string>());
  EXPECT_EQ(manifest.value["app_version"].get<std::string>(), KESTRANE_APP_VERSION);
  for (const char* part :
       {"MacOS/Kestrane", "Resources/Kestrane.svg", "Resources/Legal/THIRD_PARTY_NOTICES.txt",
        "Resources/GemmaRuntime/web/index.html"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle.contents() / part)) << part;
  }
  EXPECT_TRUE(BundleContents::read(bundle.url));
}

// `cmake --install` puts the bundle, a menu entry that starts it and the icon under the
// prefix, here one whose path holds characters the menu entry format reserves; GLib lists the
// entry and starts the installed program with it.
TEST(BuiltBundle, InstallsWithAMenuEntryAndIcon) {
  testing::TempDir temp;
  const fs::path prefix = temp / "it's 100% mine";
  testing::ChildUnderTest install(KESTRANE_CMAKE,
                                  {"--install", KESTRANE_BUILD_DIR, "--prefix", prefix.string()},
                                  testing::base_environment());
  ASSERT_EQ(install.wait_exit(std::chrono::minutes(2)), 0) << install.stderr_text();
  const fs::path app = prefix / "lib/kestrane/Kestrane.app";
  const fs::path entry = prefix / "share/applications/kestrane.desktop";
  EXPECT_EQ(testing::desktopEntryProblems(entry), "") << testing::readFile(entry);
  const std::string icon = (prefix / "share/icons/hicolor/scalable/apps/kestrane.svg").string();
  EXPECT_EQ(testing::desktopEntryString(entry, "Icon"), icon);
  EXPECT_TRUE(fs::is_regular_file(icon));
  EXPECT_TRUE(BundleContents::read(app));
  const fs::path program = app / "Contents/MacOS/Kestrane";
  testing::makeArgumentPrinter(program);
  EXPECT_EQ(testing::argumentsLaunchedBy(entry), std::vector<std::string>{program.string()})
      << testing::readFile(entry);
}

}  // namespace
}  // namespace kestrane
