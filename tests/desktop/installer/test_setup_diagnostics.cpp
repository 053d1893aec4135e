/*
 * Exercises the store that records setup failures: the latest record, the folder of past events
 * and the fallback from one to the other. Most tests build a manifest with two payloads, place
 * partial downloads in the support folder, call recordFailure, and then check the returned record
 * or the files. A clock override sets the time, and tests that need events in a known order
 * advance it between saves, because the event file names begin with the timestamp. Linked folders,
 * damaged files and a full disk cover the ways a save or a load can go wrong.
 */
#include "desktop/installer/setup_diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "tests/support/private_mounts.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::int64_t GB = 1000000000;

// Both payloads get the same archive size, so the disk space a test expects can be worked out from
// two numbers. The roles give them different ids and digests.
KSLoadedManifest manifestWithPayloads(std::int64_t archiveBytes, std::int64_t minimumFree) {
  KSLoadedManifest loaded;
  loaded.sha256 = std::string(64, 'f');
  loaded.manifest.manifestID = "kestrane-test-1";
  loaded.manifest.modelSetID = "gemma4-set";
  loaded.manifest.runtimeABI = "test-abi-v1";
  loaded.manifest.minimumMemoryBytes = 8 * GB;
  loaded.manifest.minimumFreeSpaceBytes = minimumFree;
  for (const char* role : {"target", "drafter"}) {
    KSModelPayload p;
    p.role = role;
    p.id = std::string("gemma4-") + role;
    p.archiveSHA256 = std::string(64, role[0] == 't' ? 'a' : 'b');
    p.archiveSizeBytes = archiveBytes;
    loaded.manifest.payloads.push_back(p);
  }
  return loaded;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A partial download of `bytes` (sparse, so gigabytes cost nothing).
void writePartial(const fs::path& support, const KSModelPayload& payload, std::int64_t bytes) {
  const fs::path folder = support / "Downloads" / ".payloads-v1";
  fs::create_directories(folder);
  // Creates an empty file first, because resize_file needs one that exists.
  std::ofstream(folder / partialDownloadName(payload));
  fs::resize_file(folder / partialDownloadName(payload), static_cast<std::uintmax_t>(bytes));
}

// Member order matters: support is derived from dir, and the clock override is in place before the
// store is built. The store's memory probe reports a fixed 16 GB, so results do not depend on the
// machine.
struct Store {
  testing::TempDir dir;
  fs::path support = dir / "support";
  ScopedClockOverride clock{system_clock::time_point(std::chrono::milliseconds(1772357400250))};
  KSSetupDiagnosticsStore store{support, nullptr, [] { return std::int64_t{16} * GB; }};
};

TEST(SanitizedDiagnosticText, OneLineWithinTheLimit) {
  // Each run of spaces, line breaks and control characters becomes one space, and the ends are
  // trimmed. The literal is split before "d" because a hex escape takes in every hex digit that
  // follows, so \xA8d would be read as one escape.
  EXPECT_EQ(sanitizedDiagnosticText("  a\r\n\tb  \x01 c\xE2\x80\xA8"
                                    "d  ",
                                    100),
            "a b c d");
  EXPECT_EQ(sanitizedDiagnosticText(std::string(5000, 'x'), 4096), std::string(4096, 'x'));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, while the valid two-byte character
  // before it is kept.
  EXPECT_EQ(sanitizedDiagnosticText("caf\xC3\xA9 \xFF", 100), "caf\xC3\xA9 \xEF\xBF\xBD");
  // The limit counts characters and not bytes: two characters remain, which are four bytes.
  EXPECT_EQ(sanitizedDiagnosticText("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(SetupDiagnostics, RecordsAFailureAsLatestAndAsAnEvent) {
  Store s;
  const KSLoadedManifest loaded = manifestWithPayloads(2 * GB, 10 * GB);
  writePartial(s.support, loaded.manifest.payloads[0], 3 * GB);  // larger than the archive
  const fs::path partials = s.support / "Downloads" / ".payloads-v1";
  // The second partial is a link to the 3 GB file, so following it would count those bytes for a
  // payload that has none of its own.
  fs::create_symlink(partials / partialDownloadName(loaded.manifest.payloads[0]),
                     partials / partialDownloadName(loaded.manifest.payloads[1]));
  const auto error = KSInstallerError::downloadFailed("gemma4-target", "line one\n\tline  two");
  const KSSetupDiagnosticRecord r =
      s.store.recordFailure(error, "downloading", loaded, "0.1.0", "42", "dev.kestrane.app");
  EXPECT_EQ(r.schemaVersion, 1);
  EXPECT_EQ(r.timestamp, "2026-03-01T09:30:00.250Z");
  EXPECT_EQ(r.errorKind, "download_failed");
  // The line break with its tab and the double space in the detail have each become one space, so
  // the message stays on one line.
  EXPECT_EQ(r.errorMessage, "Download failed for gemma4-target: line one line two");
  EXPECT_EQ(r.partialDownloads[0].partialBytes, 2 * GB);  // clamped to the archive size
  EXPECT_EQ(r.partialDownloads[1].partialBytes, 0);       // a link counts as nothing
  // The 10 GB minimum less what is already downloaded: 10 - 2 - 0 = 8 GB. Without the clamp to the
  // archive size it would come out as 7.
  EXPECT_EQ(r.requiredDiskBytes, 8 * GB);
  EXPECT_EQ(r.requiredMemoryBytes, 8 * GB);
  EXPECT_EQ(r.availableMemoryBytes, 16 * GB);
  EXPECT_EQ(s.store.loadLatestRecord(), r);

  const std::string bytes = readAll(s.store.latestURL());
  EXPECT_TRUE(bytes.ends_with("}\n"));
  // Looks for a backslash followed by a slash: slashes must be written unescaped.
  EXPECT_EQ(bytes.find("\\/"), std::string::npos);
  // The record is readable and writable by its owner alone (0600), and the events folder is open
  // to its owner alone (0700).
  EXPECT_EQ(fs::status(s.store.latestURL()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(s.store.eventsURL()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> events;
  for (const auto& e : fs::directory_iterator(s.store.eventsURL())) {
    events.push_back(e.path().filename().string());
  }
  ASSERT_EQ(events.size(), 1u);
  // The colons of the time become dashes in the file name, while the timestamp inside the record
  // keeps them.
  EXPECT_TRUE(events[0].starts_with("setup-2026-03-01T09-30-00.250Z-")) << events[0];
  EXPECT_EQ(readAll(s.store.eventsURL() / events[0]), bytes);
}

TEST(SetupDiagnostics, ResourceErrorsCarryTheirOwnAmounts) {
  Store s;
  const KSLoadedManifest loaded = manifestWithPayloads(GB, 10 * GB);
  // Partials of 0.75 GB and 1 GB make 1.75 GB saved in all, which the disk figures below build on.
  writePartial(s.support, loaded.manifest.payloads[0], 3 * GB / 4);
  writePartial(s.support, loaded.manifest.payloads[1], GB);
  auto disk = s.store.recordFailure(KSInstallerError::insufficientDisk(17 * GB, 5), "checking",
                                    loaded, "0.1.0", "1", "id");
  // The error's own 17 GB is recorded in place of the 8.25 GB that the manifest and the partials
  // would give.
  EXPECT_EQ(disk.requiredDiskBytes, 17 * GB);
  EXPECT_EQ(disk.availableDiskBytes, 5);
  auto memory = s.store.recordFailure(KSInstallerError::insufficientMemory(32 * GB, 4 * GB),
                                      "checking", loaded, "0.1.0", "1", "id");
  EXPECT_EQ(memory.requiredMemoryBytes, 32 * GB);
  EXPECT_EQ(memory.availableMemoryBytes, 4 * GB);
  // A memory error says nothing about disk space, so that figure is worked out as usual: 10 - 1.75
  // = 8.25 GB.
  EXPECT_EQ(memory.requiredDiskBytes, 10 * GB - 7 * GB / 4);

  // The partials written above are still in place, so 1 GB less 1.75 GB would be negative; the
  // record holds 0 instead.
  const KSLoadedManifest small = manifestWithPayloads(GB, GB);
  auto other = s.store.recordFailure(std::runtime_error("boom"), "starting", small, "", "", "");
  EXPECT_EQ(other.errorKind, "unexpected");
  EXPECT_EQ(other.requiredDiskBytes, 0);  // more downloaded than the minimum
}

TEST(SetupDiagnostics, UnknownMemoryIsZero) {
  testing::TempDir dir;
  // A cancelled error carries no memory amounts of its own, so the zero from the probe is what
  // reaches the record.
  KSSetupDiagnosticsStore store(dir / "support", nullptr, [] { return std::int64_t{0}; });
  auto r = store.recordFailure(KSInstallerError::cancelled(), "x", manifestWithPayloads(1, 10), "",
                               "", "");
  EXPECT_EQ(r.availableMemoryBytes, 0);
}

TEST(SetupDiagnostics, KeepsTwentyEventsAndOnlyPrunesItsOwn) {
  Store s;
  const KSLoadedManifest loaded = manifestWithPayloads(1, 10);
  s.store.recordFailure(KSInstallerError::cancelled(), "x", loaded, "", "", "");
  // A file the store did not write, yet with a .json name, to show that pruning goes by more than
  // the extension.
  std::ofstream(s.store.eventsURL() / "notes.json") << "{}";
  for (int i = 1; i <= 20; ++i) {
    // One second between saves gives each event its own timestamp, so sorting by name is sorting
    // by age.
    s.clock.advance_ms(1000);
    s.store.recordFailure(KSInstallerError::cancelled(), "x", loaded, "", "", "");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.store.eventsURL())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // 1 + 20 saves make 21 events, of which 20 stay; notes.json brings the folder back to 21 files.
  // It sorts first because "n" comes before "s".
  ASSERT_EQ(names.size(), 21u);
  EXPECT_EQ(names.front(), "notes.json");
  EXPECT_TRUE(names[1].starts_with("setup-2026-03-01T09-30-01.250Z"));  // the oldest went
}

TEST(SetupDiagnostics, DamagedLatestFallsBackToTheNewestReadableEvent) {
  Store s;
  const KSLoadedManifest loaded = manifestWithPayloads(1, 10);
  const auto first =
      s.store.recordFailure(KSInstallerError::cancelled(), "one", loaded, "", "", "");
  s.clock.advance_ms(1000);
  s.store.recordFailure(KSInstallerError::cancelled(), "two", loaded, "", "", "");
  // The newest event is damaged too: the one before it is shown.
  std::vector<fs::path> events;
  for (const auto& e : fs::directory_iterator(s.store.eventsURL())) events.push_back(e.path());
  std::sort(events.begin(), events.end());
  // Valid JSON without the other fields of a record, so parsing alone is not enough for an event
  // to be accepted.
  std::ofstream(events.back(), std::ios::trunc) << "{\"schema_version\": 1}";
  std::ofstream(s.store.latestURL(), std::ios::trunc) << "not json";
  EXPECT_EQ(s.store.loadLatestRecord(), first);
  // A missing latest file must lead to the same event as a damaged one.
  fs::remove(s.store.latestURL());
  EXPECT_EQ(s.store.loadLatestRecord(), first);
  fs::remove_all(s.store.eventsURL());
  // With neither file nor folder left, loading returns no value and does not throw.
  EXPECT_FALSE(s.store.loadLatestRecord());
}

TEST(SetupDiagnostics, LinkedFolderStopsEverySave) {
  Store s;
  fs::create_directories(s.dir / "elsewhere");
  fs::create_directories(s.support);
  // The link points to a real, writable folder, so a save that followed it would succeed. The
  // empty folder at the end shows that nothing was written through it.
  fs::create_directory_symlink(s.dir / "elsewhere", s.support / "Diagnostics");
  try {
    s.store.recordFailure(KSInstallerError::cancelled(), "x", manifestWithPayloads(1, 10), "", "",
                          "");
    ADD_FAILURE();
  } catch (const KSInstallerError& error) {
    EXPECT_EQ(error.description(), "The setup diagnostics folder is not a safe local directory.");
  }
  EXPECT_TRUE(fs::is_empty(s.dir / "elsewhere"));
}

TEST(SetupDiagnostics, AFullDiskIsReportedWithItsErrno) {
  testing::TempDir dir;
  const fs::path support = dir / "support";
  fs::create_directories(support);
  const auto result = testing::runWithPrivateTmpfs({support}, 64 * 1024, [&] {
    KSSetupDiagnosticsStore store(support);
    const KSLoadedManifest loaded = manifestWithPayloads(1, 10);
    // A first save while there is still room, so the store's folders already exist and the later
    // failure comes from saving to a full disk.
    store.recordFailure(KSInstallerError::cancelled(), "x", loaded, "", "", "");
    {
      std::ofstream filler(support / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      // Writes 4,096-byte blocks until the stream fails; a 64 KiB disk has room for 16 at most.
      // The enclosing scope closes the file before the next save.
      while (filler.write(block.data(), block.size())) {
      }
    }
    try {
      store.recordFailure(KSInstallerError::cancelled(), "x", loaded, "", "", "");
      return std::string("saved");
    } catch (const KSInstallerError& error) {
      return std::string(error.what());
    }
  });
  if (result.skipped) GTEST_SKIP() << "namespaces refused here: " << result.text;
  // 28 is ENOSPC on Linux, so the message must carry the cause of the failed save and not a later
  // error.
  EXPECT_EQ(result.text, "Could not save private setup diagnostics (errno 28).");
}

}  // namespace
}  // namespace kestrane
