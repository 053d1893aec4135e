/*
 * Plants files of chosen sizes in a temporary support folder, calls DownloadStore and checks what
 * is left, counted or refused. The fixture supplies a manifest with two payloads of 100 bytes
 * each, so a partial's size alone makes it empty, resumable, complete or oversized. Preparation is
 * tested with leftovers in the store folder and in older folders beside it, then with a symlink;
 * the free-space test uses a large sparse partial.
 */
#include "desktop/installer/download_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t GB = 1000LL * 1000 * 1000;

void writeBytes(const fs::path& file, size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

class DownloadStoreTest : public ::testing::Test {
 protected:
  DownloadStoreTest() {
    for (const char* id : {"target-model", "drafter-model"}) {
      KSModelPayload p;
      p.id = id;
      // One repeated letter per payload, 'a' for the target and 'b' for the drafter, keeps the two
      // digests and the names made from them apart.
      p.archiveSHA256 = std::string(64, id[0] == 't' ? 'a' : 'b');
      p.archiveSizeBytes = 100;
      manifest_.payloads.push_back(p);
    }
    manifest_.minimumFreeSpaceBytes = 10 * GB;
    fs::create_directories(support_ / "Downloads");
  }
  fs::path downloads() const { return support_ / "Downloads"; }
  fs::path partial(int i) const { return store_.partialPath(manifest_.payloads[i]); }
  // The name used in the older folders: id, the first 12 digest characters and a suffix, so
  // payload 0 gives "target-model-aaaaaaaaaaaa.zip.part".
  std::string oldName(int i) const {
    return manifest_.payloads[i].id + "-" + manifest_.payloads[i].archiveSHA256.substr(0, 12) +
           ".zip.part";
  }

  testing::TempDir support_;
  KSInstallerManifest manifest_;
  // Declared last because it is built from the two members above. At that moment the manifest has
  // no payloads; the constructor body adds them afterwards, so the tests depend on the store
  // seeing later changes to manifest_.
  DownloadStore store_{manifest_, support_.path()};
};

TEST_F(DownloadStoreTest, PreparationKeepsWhatCanResumeAndClearsTheRest) {
  writeBytes(partial(0), 100);  // complete: stays
  writeBytes(partial(1), 0);    // empty: replaced by the best older download
  // Only `other` is a well-formed partial name, for a payload outside the manifest, and it gets
  // cleared. An uppercase digest or a size of 0 breaks the form, so those two files stay like any
  // unrelated file.
  const std::string other = "sha256-" + std::string(64, 'c') + "-5.zip.part";
  const std::string upper = "sha256-" + std::string(64, 'C') + "-5.zip.part";
  const std::string zero = "sha256-" + std::string(64, 'c') + "-0.zip.part";
  for (const std::string& name : {other, upper, zero, std::string("notes.txt")}) {
    writeBytes(store_.storeFolder() / name, 5);
  }
  // Older folders: equal-size candidates (the smaller path wins), an oversized one, and a
  // folder that keeps an unrelated file.
  writeBytes(downloads() / "v1" / oldName(1), 60);
  writeBytes(downloads() / "v2" / oldName(1), 60);
  // The largest candidate, but 101 bytes exceed the payload's 100, so it cannot be a resumable
  // start and is deleted instead of adopted.
  writeBytes(downloads() / "v3" / oldName(1), 101);
  writeBytes(downloads() / "v3" / "keep.txt", 1);
  // Not older download folders: never touched.
  for (const char* name : {".hidden", "_private", "has space"}) {
    writeBytes(downloads() / name / oldName(1), 60);
  }
  // A link to an older folder sits among the entries during preparation; the checks below do not
  // cover what becomes of the link.
  fs::create_directory_symlink(downloads() / "v2", downloads() / "linked");

  store_.prepareResumableDownloads();
  EXPECT_EQ(fs::file_size(partial(0)), 100u);
  EXPECT_EQ(fs::file_size(partial(1)), 60u);
  EXPECT_FALSE(fs::exists(downloads() / "v1"));  // adopted from, then empty: removed
  EXPECT_FALSE(fs::exists(downloads() / "v2"));  // its equal-size file pruned, then empty
  EXPECT_FALSE(fs::exists(downloads() / "v3" / oldName(1)));
  EXPECT_TRUE(fs::exists(downloads() / "v3" / "keep.txt"));
  EXPECT_FALSE(fs::exists(store_.storeFolder() / other));
  EXPECT_TRUE(fs::exists(store_.storeFolder() / upper));
  EXPECT_TRUE(fs::exists(store_.storeFolder() / zero));
  EXPECT_TRUE(fs::exists(store_.storeFolder() / "notes.txt"));
  for (const char* name : {".hidden", "_private", "has space"}) {
    EXPECT_TRUE(fs::exists(downloads() / name / oldName(1))) << name;
  }
  // 100 bytes for payload 0 plus 60 adopted for payload 1; the 5-byte files left in the store
  // folder are not counted.
  EXPECT_EQ(store_.savedDownloadBytes(), 160);

  writeBytes(partial(0), 101);  // one byte too many: removed
  store_.prepareResumableDownloads();
  EXPECT_FALSE(fs::exists(partial(0)));
}

TEST_F(DownloadStoreTest, ASymlinkedPartialStopsPreparation) {
  writeBytes(support_ / "elsewhere", 10);
  fs::create_directories(store_.storeFolder());
  // The linked file's 10 bytes would be a valid partial size, so it is the link itself that has to
  // be refused.
  fs::create_symlink(support_ / "elsewhere", partial(0));
  try {
    store_.prepareResumableDownloads();
    FAIL() << "prepared";
  } catch (const KSInstallerError& error) {
    // The message names only the file, not its full path.
    EXPECT_EQ(error.description(), "A resumable download path is not a safe local file: " +
                                       partial(0).filename().string());
  }
}

TEST_F(DownloadStoreTest, FreeSpaceCountsTheSavedBytes) {
  // Raised from 100 bytes so that the 4 GB partial below is unfinished rather than oversized.
  manifest_.payloads[0].archiveSizeBytes = 5 * GB;
  fs::create_directories(store_.storeFolder());
  { std::ofstream(partial(0)).close(); }
  fs::resize_file(partial(0), 4 * GB);  // sparse: counts by its size
  // Builds a probe that reports a fixed number of free bytes for whichever path it is asked about,
  // so the real disk plays no part.
  auto available = [](std::int64_t bytes) { return [bytes](const fs::path&) { return bytes; }; };
  EXPECT_NO_THROW(store_.checkFreeDiskSpace(available(7 * GB)));
  EXPECT_NO_THROW(store_.checkFreeDiskSpace(available(0)));  // unknown: passes
  try {
    store_.checkFreeDiskSpace(available(5 * GB));
    FAIL() << "passed";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::insufficientDisk);
    // The 10 GB minimum less the 4 GB already saved leaves 6 GB: 7 GB free passed above, 5 GB does
    // not.
    EXPECT_EQ(error.required(), 6 * GB);
    EXPECT_EQ(error.available(), 5 * GB);
  }
  store_.removeSavedDownloads();
  EXPECT_FALSE(fs::exists(partial(0)));
}

}  // namespace
}  // namespace kestrane
