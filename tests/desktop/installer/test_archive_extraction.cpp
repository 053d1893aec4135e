/*
 * Runs extractArchive() on zip files made in a temporary folder, with the setup lock held. A table
 * covers the entry rules: zipOf() and manyFiles() describe an archive, makeZip() builds it, and
 * the outcome is success or a KSInstallerError whose detail is compared. The remaining tests cover
 * a damaged file, a stray item in the destination and a setup cancelled beforehand.
 */
#include "desktop/installer/archive_extraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/installer/installer_error.h"
#include "desktop/installer/setup_lock.h"
#include "tests/desktop/installer/zip_fixture.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::ZipLayout;

// The id matters too: errors about the archive carry it as their text().
KSModelPayload payloadWith(const std::vector<std::string>& paths) {
  KSModelPayload payload;
  payload.id = "target-model";
  for (const std::string& path : paths) payload.installedFiles.push_back({path, 1, ""});
  return payload;
}

// `count` names of `length` characters, as zip file entries below "payload/".
std::map<std::string, std::string> manyFiles(size_t count, size_t length) {
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < count; ++i) {
    // The number is padded on the left: index 12 at length 8 gives "aaaaaa12". `length` must be at
    // least the number of digits, or the unsigned subtraction wraps.
    std::string number = std::to_string(i);
    files["payload/" + std::string(length - number.size(), 'a') + number] = "";
  }
  return files;
}

// `options` are passed to zip, and `renames` pairs a file's name with the entry name it gets in
// the archive.
ZipLayout zipOf(std::map<std::string, std::string> files, std::vector<std::string> options = {},
                std::map<std::string, std::string> symlinks = {},
                std::vector<std::pair<std::string, std::string>> renames = {}) {
  ZipLayout layout;
  layout.files = std::move(files);
  layout.zipOptions = std::move(options);
  layout.symlinks = std::move(symlinks);
  layout.renames = std::move(renames);
  return layout;
}

struct ArchiveCase {
  const char* name;
  // A function, so that a large layout is built only when its case runs.
  std::function<ZipLayout()> zip;
  std::vector<std::string> manifestFiles;
  std::string reason;  // "" for success; a trailing "*" matches a prefix
};

TEST(ArchiveExtraction, EntryRulesAndWhatUnzipWrote) {
  const std::vector<std::string> usual{"model.gguf", "notes.txt"};
  const ArchiveCase cases[] = {
      {"a flat payload",
       [] {
         return zipOf({{"payload/model.gguf", "w"}, {"payload/notes.txt", "n"}});
       },
       usual, ""},
      {"with its folder entry",
       [] {
         return zipOf({{"payload/", ""}, {"payload/model.gguf", "w"}, {"payload/notes.txt", "n"}});
       },
       usual, ""},
      {"an entry outside payload/",
       [] {
         return zipOf({{"payload/model.gguf", "w"}, {"other/notes.txt", "n"}});
       },
       usual, "archive contains files outside its payload directory"},
      {"a subfolder",
       [] {
         return zipOf({{"payload/model.gguf", "w"}, {"payload/sub/notes.txt", "n"}});
       },
       usual, "archive contains an unsafe file name"},
      {"a .. entry",
       [] {
         // A file on disk cannot be called "..", so the entry is made under another name and
         // renamed.
         return zipOf({{"payload/model.gguf", "w"}, {"payload/x", "n"}}, {}, {},
                      {{"payload/x", "payload/.."}});
       },
       usual, "archive contains an unsafe file name"},
      {"names differing in case",
       [] {
         // The two names differ as bytes but would collide on a file system that ignores case.
         return zipOf({{"payload/model.gguf", "w"}, {"payload/x", "n"}}, {}, {},
                      {{"payload/x", "payload/MODEL.gguf"}});
       },
       usual, "archive contains duplicate file names"},
      {"a space",
       [] {
         return zipOf({{"payload/my model.gguf", "w"}});
       },
       {"my model.gguf"},
       "archive contains an unsafe file name"},
      {"an accent",
       [] {
         return zipOf({{"payload/mod\u00e8le.gguf", "w"}});
       },
       {"mod\u00e8le.gguf"},
       "archive contains an unsafe file name"},
      {"513 entries",
       [] { return zipOf(manyFiles(513, 8)); },
       {},
       "archive has an invalid number of entries"},
      // 4,096 lines of 256 bytes: exactly 1 MiB is read, then the count refuses it.
      {"a listing of exactly 1 MiB",
       [] { return zipOf(manyFiles(4096, 247)); },
       {},
       "archive has an invalid number of entries"},
      {"a listing over 1 MiB",
       [] {
         // 4,095 lines of 256 bytes are 1,048,320; the extra name adds 8 + 248 + 1 = 257, which
         // makes 1,048,577, one byte over 1 MiB.
         ZipLayout layout = zipOf(manyFiles(4095, 247));
         layout.files["payload/" + std::string(248, 'b')] = "";
         return layout;
       },
       {},
       "archive file list is unexpectedly large"},
      {"only the folder entry",
       [] {
         // The rename leaves a bare folder entry and no file, which is refused as empty before the
         // manifest is compared.
         return zipOf({{"payload/x", ""}}, {}, {}, {{"payload/x", "payload/"}});
       },
       usual, "archive payload is empty"},
      {"an inventory mismatch",
       [] {
         // Against the manifest, case counts: Model.gguf is not model.gguf.
         return zipOf({{"payload/Model.gguf", "w"}, {"payload/notes.txt", "n"}});
       },
       usual, "archive file inventory does not match the manifest"},
      {"a symbolic link entry",
       [] {
         // With -y zip stores the link itself, not the file it points to. Its name passes the
         // listing, so the refusal comes from looking at what was unpacked.
         return zipOf({{"payload/notes.txt", "n"}}, {"-y"},
                      {{"payload/model.gguf", "/etc/passwd"}});
       },
       usual, "archive contains an unsupported file at *"},
      {"an encrypted entry",
       [] {
         // The bare "*" accepts whatever non-empty detail the failure brings.
         return zipOf({{"payload/model.gguf", "w"}, {"payload/notes.txt", "n"}}, {"-P", "secret"});
       },
       usual, "*"},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    UniqueFd lock = acquireSetupLock(work.path());
    fs::path archive = work / "archive.zip";
    // makeZip() returns an empty text on success, so a failure prints its reason here.
    ASSERT_EQ(testing::makeZip(work.path(), archive, c.zip()), "");
    fs::path destination = work / "extract-target-model";
    fs::create_directory(destination);
    InstallerState state;
    try {
      extractArchive(state, archive, payloadWith(c.manifestFiles), destination, lock.get());
      // Reached only without an exception, so a case that expects a refusal fails here.
      EXPECT_EQ(c.reason, "");
      EXPECT_TRUE(fs::is_regular_file(destination / "payload" / "model.gguf"));
    } catch (const KSInstallerError& error) {
      EXPECT_EQ(error.kind(), KSInstallerError::Kind::invalidArchive);
      EXPECT_EQ(error.text(), "target-model");
      std::string reason = c.reason;
      if (!reason.empty() && reason.back() == '*') {
        reason.pop_back();
        // rfind from position 0 tests for a prefix; the next check wants more text after it, such
        // as the path.
        EXPECT_EQ(error.detail().rfind(reason, 0), 0u) << error.detail();
        EXPECT_GT(error.detail().size(), reason.size());
      } else {
        EXPECT_EQ(error.detail(), reason);
      }
      // A refusal based on the listing must leave the destination untouched. The link case is
      // exempt because it is found after unpacking, and the encrypted case because its reason is
      // empty once the star is removed.
      if (reason.rfind("archive contains an unsupported", 0) != 0 && !reason.empty()) {
        EXPECT_TRUE(fs::is_empty(destination)) << "unpacked before the listing passed";
      }
    }
  }
}

TEST(ArchiveExtraction, UnzipsOwnMessageRefusesADamagedArchive) {
  testing::TempDir work;
  UniqueFd lock = acquireSetupLock(work.path());
  fs::path archive = work / "archive.zip";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // extraction reads it.
  std::ofstream(archive) << "this is not a zip archive";
  InstallerState state;
  try {
    extractArchive(state, archive, payloadWith({"model.gguf"}), work.path(), lock.get());
    FAIL() << "extracted";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::invalidArchive);
    // Searched for within the detail, as unzip puts other text around this message.
    EXPECT_NE(error.detail().find("End-of-central-directory signature not found"),
              std::string::npos)
        << error.detail();
  }
}

TEST(ArchiveExtraction, AnExtraItemBesideThePayloadIsRefused) {
  testing::TempDir work;
  UniqueFd lock = acquireSetupLock(work.path());
  fs::path archive = work / "archive.zip";
  ASSERT_EQ(testing::makeZip(work.path(), archive, zipOf({{"payload/model.gguf", "w"}})), "");
  fs::path destination = work / "extract";
  fs::create_directory(destination);
  // The archive itself is good; the extra item is put in the destination beforehand, and its
  // leading dot shows that hidden names count too.
  std::ofstream(destination / ".hidden") << "x";
  InstallerState state;
  try {
    extractArchive(state, archive, payloadWith({"model.gguf"}), destination, lock.get());
    // Reaching this line means no refusal came.
    FAIL() << "extracted";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.detail(), "archive must contain one payload directory");
  }
}

TEST(ArchiveExtraction, ACancelledSetupStartsNoUnzip) {
  testing::TempDir work;
  UniqueFd lock = acquireSetupLock(work.path());
  fs::path archive = work / "archive.zip";
  ASSERT_EQ(testing::makeZip(work.path(), archive, zipOf({{"payload/model.gguf", "w"}})), "");
  InstallerState state;
  // Cancelled before the call and with a valid archive, so the cancellation is the one reason to
  // refuse.
  state.cancel();
  try {
    extractArchive(state, archive, payloadWith({"model.gguf"}), work.path(), lock.get());
    FAIL() << "extracted";
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.kind(), KSInstallerError::Kind::cancelled);
  }
}

}  // namespace
}  // namespace kestrane
