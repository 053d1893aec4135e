#include <gtest/gtest.h>

#include <chrono>

#include "backend/common/json.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/manifest_validation.h"
#include "tests/support/child_under_test.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

std::string backendRuntimeABI() {
  testing::ChildUnderTest child(KESTRANE_BACKEND, {"--build-info"}, {});
  EXPECT_EQ(child.wait_exit(30s), 0);
  JsonParse parsed = json_loads(child.stdout_text());
  EXPECT_TRUE(parsed.ok);
  return parsed.value.value("runtime_abi", "");
}

TEST(ShippedManifest, NamesThisBuildAndIsPinnedOrRefusedAsAPlaceholder) {
  const std::string abi = backendRuntimeABI();
  ASSERT_FALSE(abi.empty());
  try {
    const KSLoadedManifest loaded =
        loadInstallerManifest(KESTRANE_SHIPPED_MANIFEST, KESTRANE_APP_VERSION, abi);
    // A pinned manifest: every URL is commit-pinned and names its payload's revision.
    for (const KSModelPayload& payload : loaded.manifest.payloads) {
      EXPECT_EQ(payload.revision.size(), 40u) << payload.id;
      EXPECT_NE(payload.url.find("/resolve/" + payload.revision + "/"), std::string::npos)
          << payload.url;
    }
  } catch (const KSInstallerError& error) {
    // Not pinned yet: refused by the URL rule and nothing else.
    EXPECT_EQ(error.text(), "payload HTTPS URL is not a public immutable URL");
    const KSInstallerManifest manifest = decodeInstallerManifest([] {
      std::string bytes;
      FILE* f = std::fopen(KESTRANE_SHIPPED_MANIFEST, "rb");
      char buffer[4096];
      size_t n;
      while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      if (f) std::fclose(f);
      return bytes;
    }());
    EXPECT_EQ(manifest.appVersion, KESTRANE_APP_VERSION);
    EXPECT_EQ(manifest.runtimeABI, abi);
    EXPECT_EQ(manifest.architecture, buildArchitecture());
    for (const KSModelPayload& payload : manifest.payloads) {
      EXPECT_NE(payload.url.find("replace-with"), std::string::npos);
      EXPECT_EQ(payload.archiveSHA256, std::string(64, '0'));
    }
  }
}

}  // namespace
}  // namespace kestrane
