/*
 * Runs the manifest pinning tool as a child process against a local TLS server that answers one
 * model metadata request. The tool edits a temporary copy of the shipped manifest, which is then
 * read back through the installer's own loader or compared byte for byte with its earlier state.
 * The tool is given the branch name "main", and the server answers with a commit hash, so the
 * tests can tell whether the manifest was pinned to the commit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/installer/installer_manifest.h"
#include "tests/support/child_under_test.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/fetch/test_pki.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
// 2 + 62 gives 64 characters, the length of a SHA-256 in hex.
const std::string DIGEST = "5f" + std::string(62, '1');
const std::string FILE_NAME = "gemma-4-E4B-it-Q4_K_M.gguf";

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A local stand-in for the hub's metadata API, over TLS on loopback.
struct FakeHub {
  testing::TestPki pki;
  // Issued by pki and passed to the server by address, so the order of these three members
  // matters: each is built before the one that needs it and destroyed after it.
  testing::TlsIdentity identity = pki.issue({"localhost"}, {"127.0.0.1"});
  testing::TestHttpServer server{
      "127.0.0.1",
      [](const testing::TestRequest& request, testing::TestConnection& connection) {
        // The whole target is compared, query included, so a tool that asks for another
        // repository, revision or set of fields gets a 404.
        if (request.target != "/api/models/ggml-org/gemma-4-E4B-it-GGUF/revision/main?blobs=true") {
          connection.write(testing::http_response(404, "Not Found", {}, "{}"));
          return;
        }
        // README.md has no lfs entry and so no digest, which is what the refusal test relies on.
        // The model file carries its size both at the top level and under lfs.
        Json body = {{"id", "ggml-org/gemma-4-E4B-it-GGUF"},
                     {"sha", COMMIT},
                     {"siblings",
                      Json::array({Json{{"rfilename", "README.md"}, {"size", 10}},
                                   Json{{"rfilename", FILE_NAME},
                                        {"size", 4977169088LL},
                                        {"lfs", {{"sha256", DIGEST}, {"size", 4977169088LL}}}}})}};
        connection.write(testing::http_response(200, "OK", {{"Content-Type", "application/json"}},
                                                json_dumps(body)));
      },
      &identity};

  // Returns the tool's exit status, or -1 if it has not exited in time. Each run replaces output,
  // so check the text before running again.
  int run(const fs::path& manifest, const std::string& file) {
    testing::ChildUnderTest tool(
        KESTRANE_PIN_TOOL,
        {"--manifest", manifest.string(), "--payload", "gemma-4-E4B-it-Q4_K_M", "--repository",
         "ggml-org/gemma-4-E4B-it-GGUF", "--file", file, "--revision", "main", "--endpoint",
         server.base_url(), "--ca-file", pki.ca_file()},
        {});
    const auto status = tool.wait_exit(testing::PATIENCE);
    output = tool.stdout_text() + tool.stderr_text();
    return status.value_or(-1);
  }
  std::string output;
};

TEST(PinModelManifest, WritesTheCommitPinnedFileIntoAManifestThatThenValidates) {
  testing::TempDir dir;
  const fs::path manifest = dir / "installer-manifest.json";
  fs::copy_file(KESTRANE_SHIPPED_MANIFEST, manifest);
  FakeHub hub;
  ASSERT_EQ(hub.run(manifest, FILE_NAME), 0) << hub.output;

  // The version and ABI that the loader checks against are taken from the manifest itself, so this
  // test needs no change when the shipped values move.
  const KSInstallerManifest decoded = decodeInstallerManifest(readAll(manifest));
  const KSLoadedManifest loaded =
      loadInstallerManifest(manifest, decoded.appVersion, decoded.runtimeABI);
  const KSModelPayload& payload = loaded.manifest.payloads.at(0);
  EXPECT_EQ(payload.revision, COMMIT);
  // The URL names the commit and not "main", so a later push to the branch cannot change what it
  // refers to. It also names the public hub, although the tool was given the local server as its
  // endpoint.
  EXPECT_EQ(payload.url, "https://huggingface.co/ggml-org/gemma-4-E4B-it-GGUF/resolve/" + COMMIT +
                             "/" + FILE_NAME);
  EXPECT_EQ(payload.archiveSHA256, DIGEST);
  EXPECT_EQ(payload.archiveSizeBytes, 4977169088LL);
  EXPECT_EQ(payload.installedFiles.at(0).sha256, DIGEST);
  // Room for the file twice over: 2 * 4,977,169,088 = 9,954,338,176 bytes.
  EXPECT_GE(loaded.manifest.minimumFreeSpaceBytes, 2 * 4977169088LL);
}

// Covers two refusals, a file that is listed without a digest and one that is not listed at all.
// Both must exit with 1 and leave the manifest's bytes as they were.
TEST(PinModelManifest, AFileTheHubDoesNotListLeavesTheManifestAlone) {
  testing::TempDir dir;
  const fs::path manifest = dir / "installer-manifest.json";
  fs::copy_file(KESTRANE_SHIPPED_MANIFEST, manifest);
  const std::string before = readAll(manifest);
  FakeHub hub;
  EXPECT_EQ(hub.run(manifest, "README.md"), 1);
  EXPECT_NE(hub.output.find("no SHA-256"), std::string::npos) << hub.output;
  EXPECT_EQ(hub.run(manifest, "absent.gguf"), 1);
  EXPECT_NE(hub.output.find("not in the repository"), std::string::npos) << hub.output;
  EXPECT_EQ(readAll(manifest), before);
}

}  // namespace
}  // namespace kestrane
