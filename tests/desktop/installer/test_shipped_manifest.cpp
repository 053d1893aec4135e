#include <gtest/gtest.h>

#include <chrono>

#include "backend/common/json.h"
#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/manifest_validation.h"
#include "tests/support/child_under_test.h"
#include "tests/support/patience.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

std::string backendRuntimeABI() {
  testing::ChildUnderTest child(KESTRANE_BACKEND, {"--build-info"}, {});
  EXPECT_EQ(child.wait_exit(testing::PATIENCE), 0);
  JsonParse parsed = json_loads(child.stdout_text());
  EXPECT_TRUE(parsed.ok);
  return parsed.value.value("runtime_abi", "");
}

// The manifest inside the bundle the build assembled: it validates for this build and names
// the published Gemma 4 E4B Q4_K_M file by its commit, size and digest.
TEST(ShippedManifest, TheBundlesManifestValidatesAndNamesThePublishedModelFile) {
  const std::string abi = backendRuntimeABI();
  ASSERT_FALSE(abi.empty());
  const std::string file =
      std::string(KESTRANE_APP_BUNDLE) + "/Contents/Resources/installer-manifest.json";
  KSLoadedManifest loaded;
  try {
    loaded = loadInstallerManifest(file, KESTRANE_APP_VERSION, abi);
  } catch (const KSInstallerError& error) {
    FAIL() << file << ": " << error.text();
  }
  const KSInstallerManifest& manifest = loaded.manifest;
  EXPECT_EQ(manifest.appVersion, KESTRANE_APP_VERSION);
  EXPECT_EQ(manifest.runtimeABI, abi);
  ASSERT_EQ(manifest.payloads.size(), 1u);  // the target alone, no drafter
  const KSModelPayload& target = manifest.payloads[0];
  const std::string revision = "2714b5519c6c3516b1000e7c5e1eba998dfe1fe8";
  const std::string digest = "90ce98129eb3e8cc57e62433d500c97c624b1e3af1fcc85dd3b55ad7e0313e9f";
  const std::int64_t size = 5335289824;
  EXPECT_EQ(target.role, "target");
  EXPECT_EQ(target.revision, revision);
  EXPECT_EQ(target.url, "https://huggingface.co/ggml-org/gemma-4-E4B-it-GGUF/resolve/" + revision +
                            "/gemma-4-E4B-it-Q4_K_M.gguf");
  EXPECT_EQ(target.archiveFormat, std::optional<std::string>("gguf"));
  EXPECT_EQ(target.archiveSHA256, digest);
  EXPECT_EQ(target.archiveSizeBytes, size);
  EXPECT_EQ(target.installedSizeBytes, size);
  EXPECT_EQ(target.requiredFiles, std::vector<std::string>{"gemma-4-E4B-it-Q4_K_M.gguf"});
  EXPECT_EQ(target.installedFiles,
            (std::vector<KSInstalledFile>{{"gemma-4-E4B-it-Q4_K_M.gguf", size, digest}}));
  // Setup keeps the download and the installed file at once; the model is mapped into
  // memory with its context cache on top.
  EXPECT_GE(manifest.minimumFreeSpaceBytes, 2 * size);
  EXPECT_GT(manifest.minimumMemoryBytes, size);
}

}  // namespace
}  // namespace kestrane
