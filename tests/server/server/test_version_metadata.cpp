// Runs the real git in a checkout made by the test; the guard is never installed here
// (every root used has a ".git" entry or no git is involved).
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/guard/kestrane_runtime_guard.h"
#include "backend/server/version_metadata.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

// Runs one git command to its end in `root`. A failed ASSERT returns from this helper alone, so
// the caller's next statement still runs.
void git(const std::filesystem::path& root, std::vector<std::string> args) {
  ChildProcessRequest request;
  // The identity is given on the command line, so the commit in SetUp works on a machine with no
  // git user configured.
  request.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.working_directory = root;
  request.timeout = 10000ms;
  ASSERT_EQ(launch_child_process(request).exit_status, 0) << args.front();
}

class VersionMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the branch here keeps the "main" expected below independent of the machine's default
    // branch setting.
    git(dir_.path(), {"init", "-q", "-b", "main"});
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before git adds it.
    std::ofstream(dir_.path() / "a.txt") << "a";
    git(dir_.path(), {"add", "a.txt"});
    git(dir_.path(), {"commit", "-q", "-m", "first"});
  }
  testing::TempDir dir_;
};

TEST_F(VersionMetadata, CleanBranchCheckout) {
  Json record = repo_version_metadata(dir_.path());
  EXPECT_EQ(record["branch"], "main");
  EXPECT_EQ(record["commit"].get<std::string>().size(), 12u);
  EXPECT_EQ(record["dirty"], false);
  EXPECT_EQ(record["status_short"], Json::array());
}

TEST_F(VersionMetadata, DirtyTreeKeepsFortyStatusLines) {
  // 100 untracked files against a limit of 40: a list of exactly 40 shows it was cut.
  for (int i = 0; i < 100; ++i) std::ofstream(dir_.path() / ("f" + std::to_string(i))) << i;
  Json record = repo_version_metadata(dir_.path());
  EXPECT_EQ(record["dirty"], true);
  EXPECT_EQ(record["status_short"].size(), 40u);
  EXPECT_EQ(record["status_short"][0].get<std::string>().substr(0, 2), "??");
}

TEST_F(VersionMetadata, DetachedCheckoutNamesHead) {
  // Detaching stays on the same commit but leaves no branch to name.
  git(dir_.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(repo_version_metadata(dir_.path())["branch"], "HEAD");
}

TEST(VersionMetadataUnavailable, PackagedLayoutAndMissingOrHangingGit) {
  testing::TempDir packaged;
  EXPECT_EQ(repo_version_metadata(packaged.path()), unavailable_version_metadata());

  testing::TempDir checkout;
  std::filesystem::create_directory(checkout.path() / ".git");
  std::filesystem::create_directory(checkout.path() / "bin");
  auto fake = checkout.path() / "bin" / "git";
  // `exec` makes the sleep take over the shell's process, so ending that process leaves no sleeper
  // behind. Its path is absolute because PATH will hold only this folder.
  std::ofstream(fake) << "#!/bin/sh\nexec /bin/sleep 30\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // Copied into a string, since the pointer from getenv may not survive the setenv calls.
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (checkout.path() / "bin").c_str(), 1);
  // The git that never answers is cut off after the time-out, shortened here.
  Json hanging = repo_version_metadata(checkout.path(), 50ms);
  setenv("PATH", "/nonexistent", 1);
  Json missing = repo_version_metadata(checkout.path());
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(hanging, unavailable_version_metadata());
  EXPECT_EQ(missing, unavailable_version_metadata());
}

}  // namespace
}  // namespace kestrane
