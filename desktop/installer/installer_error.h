#pragma once

// The installer's one error type and its progress reports. Every error case has three
// texts: the technical description (what()), the short message for the user and the
// snake_case kind written into the setup diagnostics.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrane {

class KSInstallerError : public std::exception {
 public:
  enum class Kind {
    invalidManifest,
    incompatibleMac,
    insufficientMemory,
    insufficientDisk,
    downloadFailed,
    checksumMismatch,
    invalidArchive,
    invalidModel,
    fileSystem,
    setupInProgress,
    cancelled,
  };

  static KSInstallerError invalidManifest(std::string message);
  static KSInstallerError incompatibleMac(std::string message);
  static KSInstallerError insufficientMemory(std::int64_t required, std::int64_t available);
  static KSInstallerError insufficientDisk(std::int64_t required, std::int64_t available);
  static KSInstallerError downloadFailed(std::string payloadID, std::string detail);
  static KSInstallerError checksumMismatch(std::string payloadID);
  static KSInstallerError invalidArchive(std::string payloadID, std::string detail);
  static KSInstallerError invalidModel(std::string payloadID, std::string detail);
  static KSInstallerError fileSystem(std::string message);
  static KSInstallerError setupInProgress();
  static KSInstallerError cancelled();

  Kind kind() const { return kind_; }
  // The case's values: `text` is the message or the payload id, `detail` the detail;
  // `required` and `available` the byte counts of the two resource cases.
  const std::string& text() const { return text_; }
  const std::string& detail() const { return detail_; }
  std::int64_t required() const { return required_; }
  std::int64_t available() const { return available_; }

  // The technical description.
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }
  std::string userFacingMessage() const;
  std::string diagnosticKind() const;

 private:
  KSInstallerError(Kind kind, std::string text, std::string detail, std::int64_t required,
                   std::int64_t available);

  Kind kind_;
  std::string text_, detail_;
  std::int64_t required_ = 0, available_ = 0;
  std::string description_;
};

// The stage of setup; its text is the case name.
enum class KSInstallerProgressPhase {
  checking,
  downloading,
  retryingDownload,
  verifyingDownload,
  extracting,
  validatingPayload,
  syncing,
  activating,
  finalValidation,
  complete,
};

const char* phaseText(KSInstallerProgressPhase phase);
// Exact text of a phase (letter case included); no value for any other text.
std::optional<KSInstallerProgressPhase> phaseFromText(const std::string& text);

struct KSInstallerProgress {
  KSInstallerProgressPhase phase = KSInstallerProgressPhase::checking;
  std::string title;
  std::string detail;
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  double fraction = 0;
  bool isIndeterminate = false;
  std::optional<int> payloadIndex;
  std::optional<int> payloadCount;
  std::int64_t resumedBytes = 0;
  std::optional<std::int64_t> bytesPerSecond;
  std::optional<double> etaSeconds;
  std::optional<int> retryAttempt;
};

}  // namespace kestrane
