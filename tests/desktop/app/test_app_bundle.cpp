#include "desktop/app/app_bundle.h"

#include <gtest/gtest.h>

#include "backend/common/json.h"
#include "desktop/app/support_folders.h"
#include "desktop/platform/runtime_folder.h"
#include "tests/desktop/app/app_fixture.h"

namespace kestrane {
namespace {

// The bundle the build assembles: its version, runtime ABI and packaged manifest agree, and
// its runtime folder holds a startable backend.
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
}

}  // namespace
}  // namespace kestrane
