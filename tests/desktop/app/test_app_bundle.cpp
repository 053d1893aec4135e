#include "desktop/app/app_bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/common/json.h"
#include "desktop/app/bundle_contents.h"
#include "desktop/app/support_folders.h"
#include "desktop/platform/runtime_folder.h"
#include "tests/desktop/app/app_fixture.h"

namespace kestrane {
namespace {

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

// `cmake --install` puts the bundle, a menu entry that starts it and the icon under the prefix.
TEST(BuiltBundle, InstallsWithAMenuEntryAndIcon) {
  testing::TempDir prefix;
  const std::string command = std::string("'") + KESTRANE_CMAKE + "' --install '" +
                              KESTRANE_BUILD_DIR + "' --prefix '" + prefix.path().string() +
                              "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::filesystem::path app = prefix / "lib/kestrane/Kestrane.app";
  const std::string entry = testing::readFile(prefix / "share/applications/kestrane.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + (app / "Contents/MacOS/Kestrane").string() + "\"\n"),
            std::string::npos)
      << entry;
  const std::string icon = (prefix / "share/icons/hicolor/scalable/apps/kestrane.svg").string();
  EXPECT_NE(entry.find("\nIcon=" + icon + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::is_regular_file(icon));
  EXPECT_TRUE(BundleContents::read(app));
}

}  // namespace
}  // namespace kestrane
