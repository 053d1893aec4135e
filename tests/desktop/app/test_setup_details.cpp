/*
 * Checks the text that setupDetailsText makes from a setup diagnostic record. Both tests start
 * from the same filled-in record, returned by value, so a change made in one can't reach the
 * other. The base record is compared as a whole, while the variations look only at the part that
 * the changed field should affect.
 */
#include "desktop/app/setup_details.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

KSSetupDiagnosticRecord sampleRecord() {
  KSSetupDiagnosticRecord record;
  record.timestamp = "2026-05-01T10:00:00Z";
  record.stage = "downloading";
  record.appVersion = "1.2.0";
  record.appBuild = "7";
  record.bundleIdentifier = "org.kestrane.Kestrane";
  record.manifestID = "gemma-4-e4b";
  record.manifestSHA256 = std::string(64, 'a');
  record.modelSetID = "set-1";
  record.runtimeABI = "abi-3";
  record.errorKind = "downloadFailed";
  record.errorMessage = "The download stopped.";
  record.availableMemoryBytes = 16000000000;
  record.requiredMemoryBytes = 8000000000;
  // The expected text holds only with decimal units: 1500000 bytes read as 1.5 MB and 16000000000
  // as 16 GB. Units of 1024 would give about 1.43 and 14.9.
  record.availableDiskBytes = 1500000;
  record.requiredDiskBytes = 12000000000;
  return record;
}

TEST(SetupDetailsText, ListsEveryFieldAndEachSavedDownload) {
  KSSetupDiagnosticRecord record = sampleRecord();
  EXPECT_EQ(setupDetailsText(record),
            "Kestrane setup details\n"
            "Time: 2026-05-01T10:00:00Z\n"
            "Stage: downloading\n"
            "App: 1.2.0 (7)\n"
            "Bundle: org.kestrane.Kestrane\n"
            "Manifest: gemma-4-e4b\n"
            "Manifest SHA-256: " +
                std::string(64, 'a') +
                "\n"
                "Model set: set-1\n"
                "Runtime: abi-3\n"
                "Error type: downloadFailed\n"
                "Error: The download stopped.\n"
                "Memory: 16 GB detected; 8 GB required\n"
                "Disk: 1.5 MB available; 12 GB required now\n"
                "Saved downloads: none");

  // Only payloads with saved bytes are listed.
  const std::pair<std::vector<KSSetupDiagnosticPayload>, std::string> saved[] = {
      {{{"target", "t", 2500000000, 5000000000}, {"drafter", "d", 0, 12000}},
       "Saved downloads:\n- target: 2.5 GB of 5 GB"},
      {{{"target", "t", 0, 35000000}}, "Saved downloads: none"},
      {{{"target", "t", 1, 5000000000}, {"drafter", "d", 12000, 12000}},
       "Saved downloads:\n- target: 1 byte of 5 GB\n- drafter: 12 KB of 12 KB"},
  };
  for (const auto& [partials, ending] : saved) {
    // The whole list is replaced, so no payload of the previous case is left in the text.
    record.partialDownloads = partials;
    const std::string text = setupDetailsText(record);
    // The leading newline ties the ending to the start of a line, and ends_with also proves that
    // nothing follows it. In the first case a line for the drafter, which has 0 saved bytes, would
    // break the match.
    EXPECT_TRUE(text.ends_with("\n" + ending)) << text;
  }
}

// The kind a computer that cannot run setup is stored under is shown as what it means here;
// other kinds are shown as stored.
TEST(SetupDetailsText, NamesTheErrorTypeForThisSystem) {
  const std::pair<const char*, const char*> kinds[] = {
      {"incompatible_mac", "Error type: incompatible_system\n"},
      {"download_failed", "Error type: download_failed\n"},
      {"unexpected", "Error type: unexpected\n"},
  };
  for (const auto& [stored, shown] : kinds) {
    KSSetupDiagnosticRecord record = sampleRecord();
    record.errorKind = stored;
    const std::string text = setupDetailsText(record);
    // The newline in the expected text means that the kind must end its line; a longer kind with
    // the same beginning would not match.
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    // This searches the whole text, so no other field of the sample record may contain these three
    // letters in lower case.
    EXPECT_EQ(text.find("mac"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestrane
