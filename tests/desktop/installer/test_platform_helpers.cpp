/*
 * Checks small platform helpers one by one: file digests, random UUIDs, date-time text and the
 * test for a usable runtime folder. The tests share no state, and those that need files create
 * them in their own temporary folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "backend/common/regex.h"
#include "desktop/platform/digest.h"
#include "desktop/platform/internet_time.h"
#include "desktop/platform/random_uuid.h"
#include "desktop/platform/runtime_folder.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

TEST(FileDigest, StreamedInAnyChunkSizeAndNoneOnFailure) {
  testing::TempDir dir;
  std::ofstream(dir / "abc", std::ios::binary) << "abc";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256OfFile(dir / "abc"), abc);
  // A chunk size of 1 feeds the three bytes in separately, so the digest must not depend on how
  // the reads are split.
  EXPECT_EQ(streamedFileDigest(dir / "abc", 1), abc);
  EXPECT_FALSE(sha256OfFile(dir / "absent"));
  EXPECT_FALSE(sha256OfFile(dir.path()));  // a folder cannot be read
  // The two functions fail differently: sha256OfFile returns no value, while streamedFileDigest
  // throws.
  EXPECT_THROW(streamedFileDigest(dir / "absent", 4096), std::system_error);
  EXPECT_TRUE(isLowercaseHex(""));
  EXPECT_TRUE(isLowercaseHex(abc));
  EXPECT_FALSE(isLowercaseHex("ABC"));
  EXPECT_FALSE(isLowercaseHex("g"));
}

TEST(RandomUuid, CanonicalVersionFourAndFresh) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, A or B, the variant.
  // Letters are upper case.
  static const Regex FORM("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = randomUUIDString();
    EXPECT_TRUE(FORM.fullmatch(uuid)) << uuid;
    seen.insert(uuid);
  }
  // The set drops duplicates, so a size of 100 means that no value came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(InternetDateTime, OnlyTheWritersForm) {
  // Whole seconds with Z or a numeric offset. 29 February passes because 2024 is a leap year.
  for (const char* text :
       {"2026-03-01T09:30:00Z", "2026-03-01T09:30:00+02:00", "2024-02-29T23:59:59-05:30"}) {
    EXPECT_TRUE(isInternetDateTime(text)) << text;
  }
  // Refused for fractional seconds, a missing zone, a missing time, a day that does not exist, a
  // space in place of T, no text, and non-ASCII bytes in place of the year's digits.
  for (const char* text :
       {"2026-03-01T09:30:00.250Z", "2026-03-01T09:30:00", "2026-03-01", "2026-02-30T09:30:00Z",
        "2026-03-01 09:30:00Z", "", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6-03-01T09:30:00Z"}) {
    EXPECT_FALSE(isInternetDateTime(text)) << text;
  }
}

TEST(RuntimeFolder, ExecutableBackendOrTheDevelopmentEntry) {
  testing::TempDir dir;
  EXPECT_FALSE(isUsableRuntimeFolder(dir.path()));
  std::ofstream(dir / "KestraneBackend") << "#!/bin/sh\n";
  EXPECT_FALSE(isUsableRuntimeFolder(dir.path()));  // not executable
  fs::permissions(dir / "KestraneBackend", fs::perms::owner_all);
  EXPECT_TRUE(isUsableRuntimeFolder(dir.path()));

  // The development form needs no KestraneBackend. With the script and the source file in place,
  // adding the web folder is what makes it usable.
  testing::TempDir dev;
  std::ofstream(dev / "gemma4_fast_web.sh") << "#!/bin/sh\n";
  fs::permissions(dev / "gemma4_fast_web.sh", fs::perms::owner_all);
  std::ofstream(dev / "gemma4_web.cpp") << "int main() {}\n";
  EXPECT_FALSE(isUsableRuntimeFolder(dev.path()));  // no web folder yet
  fs::create_directory(dev / "web");
  EXPECT_TRUE(isUsableRuntimeFolder(dev.path()));
}

}  // namespace
}  // namespace kestrane
