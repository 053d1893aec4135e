/*
 * Pins the texts that setup shows or records: the three strings of each installer error, the names
 * of the progress phases, and the formatted byte counts used inside some error messages. The tests
 * are tables of inputs with exact expected text, so changing a word in the code under test means
 * changing it here as well.
 */
#include "desktop/installer/installer_error.h"

#include <gtest/gtest.h>

#include "desktop/platform/byte_count.h"

namespace kestrane {
namespace {

// Checksum, archive and model failures share this text: the user reads one message while the
// description and the kind keep the cause apart.
const std::string NOT_VERIFIED =
    "The downloaded files could not be verified. Kestrane did not install them. Please try "
    "again.";
// Shared by the manifest and file-system failures, whose details appear only in the description.
const std::string PREPARING = "Kestrane could not finish preparing its local assistant files.";

TEST(InstallerError, EveryCaseHasItsThreeTexts) {
  struct Case {
    KSInstallerError error;
    std::string description, message, kind;
  };
  // The description gives raw byte counts with the required amount first, while the user message
  // gives rounded decimal units with the found amount first. For example, 8589934592 bytes becomes
  // 8.59 GB, not 8 GB, because a GB is 10^9 bytes here.
  const std::vector<Case> cases = {
      {KSInstallerError::invalidManifest("unsupported schema"),
       "Invalid installer manifest: unsupported schema", PREPARING, "invalid_manifest"},
      {KSInstallerError::incompatibleMac("This computer needs glibc 2.36."),
       "This computer needs glibc 2.36.", "This computer needs glibc 2.36.", "incompatible_mac"},
      {KSInstallerError::insufficientMemory(16000000000LL, 8589934592LL),
       "Insufficient memory. Required 16000000000 bytes; found 8589934592 bytes.",
       "This computer has 8.59 GB of memory. Kestrane requires at least 16 GB.",
       "insufficient_memory"},
      {KSInstallerError::insufficientDisk(17200000000LL, 1500000LL),
       "Insufficient disk space. Required 17200000000 bytes; found 1500000 bytes.",
       "This computer has 1.5 MB available. Kestrane needs about 17.2 GB of free space to "
       "finish setup.",
       "insufficient_disk"},
      {KSInstallerError::downloadFailed("gemma4", "curl exited with status 7"),
       "Download failed for gemma4: curl exited with status 7",
       "Kestrane could not finish downloading its local assistant files. Check your connection "
       "and try again.",
       "download_failed"},
      {KSInstallerError::checksumMismatch("gemma4"), "SHA-256 mismatch for gemma4.", NOT_VERIFIED,
       "checksum_mismatch"},
      {KSInstallerError::invalidArchive("gemma4", "archive payload is empty"),
       "Invalid archive for gemma4: archive payload is empty", NOT_VERIFIED, "invalid_archive"},
      {KSInstallerError::invalidModel("gemma4", "model weights are missing"),
       "Invalid local assistant data for gemma4: model weights are missing", NOT_VERIFIED,
       "invalid_model"},
      {KSInstallerError::fileSystem("Could not create a temporary receipt."),
       "Could not create a temporary receipt.", PREPARING, "file_system"},
      {KSInstallerError::setupInProgress(),
       "Another Kestrane setup is already using the shared application data folder.",
       "Kestrane setup is already running in another window.", "setup_in_progress"},
      {KSInstallerError::cancelled(), "Setup was cancelled.",
       "Setup was paused. Kestrane will continue from the saved download next time.", "cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.userFacingMessage(), c.message) << c.description;
    EXPECT_EQ(c.error.diagnosticKind(), c.kind);
  }
}

TEST(InstallerProgress, PhaseTextsRoundTripExactly) {
  for (const char* text :
       {"checking", "downloading", "retryingDownload", "verifyingDownload", "extracting",
        "validatingPayload", "syncing", "activating", "finalValidation", "complete"}) {
    const auto phase = phaseFromText(text);
    // The assertion ends the test on an unknown name, so the empty optional is not dereferenced
    // below.
    ASSERT_TRUE(phase) << text;
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(phaseText(*phase), text);
  }
  // Matching is exact: another letter case, an unknown word and an empty text give no phase.
  EXPECT_FALSE(phaseFromText("Complete"));
  EXPECT_FALSE(phaseFromText("starting"));
  EXPECT_FALSE(phaseFromText(""));
}

TEST(FileStyleByteCount, DecimalUnits) {
  // KB values are whole, while larger units show up to two decimals without trailing zeros.
  // Rounding can move a value up a unit: 999999 bytes is 999.999 KB, which rounds to 1000 KB and
  // is shown as 1 MB. Zero has its own wording, and a negative count keeps its sign, with -1.5 KB
  // rounding to -2 KB.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {999999, "1 MB"},
      {1500000, "1.5 MB"},
      {2000000, "2 MB"},
      {17200000000LL, "17.2 GB"},
      {17250000000LL, "17.25 GB"},
      {3000000000000LL, "3 TB"},
      {-1500, "-2 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(fileStyleByteCount(bytes), text) << bytes;
}

}  // namespace
}  // namespace kestrane
