/*
 * Builds the installer's errors and translates them for three readers: the log, the user and the
 * diagnostics. Named factories put each case's values into shared slots, and the constructor
 * formats the technical description from them once. The user's message and the diagnostic kind are
 * instead derived from the stored kind on each call. Progress phases are converted to text and
 * back through one table, so both directions agree.
 */
#include "desktop/installer/installer_error.h"

#include <iterator>
#include <utility>

#include "desktop/platform/byte_count.h"

namespace kestrane {
namespace {

constexpr const char* PREPARING_FAILED =
    "Kestrane could not finish preparing its local assistant files.";
constexpr const char* NOT_VERIFIED =
    "The downloaded files could not be verified. Kestrane did not install them. Please try "
    "again.";

// Indexed by the numeric value of KSInstallerProgressPhase, so entries must stay in the enum's
// order: checking is 0 and complete is 9. A phase added in the middle needs its text at the same
// position.
constexpr const char* PHASE_TEXTS[] = {
    "checking",          "downloading", "retryingDownload", "verifyingDownload", "extracting",
    "validatingPayload", "syncing",     "activating",       "finalValidation",   "complete"};

// Formats the technical description. What `text` means depends on the kind: a whole message for
// invalidManifest, incompatibleMac and fileSystem, a payload id for the download, checksum,
// archive and model cases, and unused for the rest.
std::string describe(KSInstallerError::Kind kind, const std::string& text,
                     const std::string& detail, std::int64_t required, std::int64_t available) {
  using K = KSInstallerError::Kind;
  // There is no default case, so compiler warnings can point out a kind that was added but not
  // handled. The return after the switch serves values outside the enum.
  switch (kind) {
    case K::invalidManifest:
      return "Invalid installer manifest: " + text;
    case K::incompatibleMac:
    case K::fileSystem:
      return text;
    case K::insufficientMemory:
      // Exact byte counts are kept here; userFacingMessage passes the same numbers through
      // fileStyleByteCount.
      return "Insufficient memory. Required " + std::to_string(required) + " bytes; found " +
             std::to_string(available) + " bytes.";
    case K::insufficientDisk:
      return "Insufficient disk space. Required " + std::to_string(required) + " bytes; found " +
             std::to_string(available) + " bytes.";
    case K::downloadFailed:
      return "Download failed for " + text + ": " + detail;
    case K::checksumMismatch:
      return "SHA-256 mismatch for " + text + ".";
    case K::invalidArchive:
      return "Invalid archive for " + text + ": " + detail;
    case K::invalidModel:
      return "Invalid local assistant data for " + text + ": " + detail;
    case K::setupInProgress:
      return "Another Kestrane setup is already using the shared application data folder.";
    case K::cancelled:
      return "Setup was cancelled.";
  }
  return text;
}

}  // namespace

// Reads the members, not the parameters, when building the description, because the strings have
// been moved from by then. This relies on description_ being declared last in the class, as
// members are initialized in declaration order. Storing the result also lets what() return a
// pointer that lives as long as the error.
KSInstallerError::KSInstallerError(Kind kind, std::string text, std::string detail,
                                   std::int64_t required, std::int64_t available)
    : kind_(kind),
      text_(std::move(text)),
      detail_(std::move(detail)),
      required_(required),
      available_(available),
      description_(describe(kind_, text_, detail_, required_, available_)) {}

KSInstallerError KSInstallerError::invalidManifest(std::string message) {
  return {Kind::invalidManifest, std::move(message), "", 0, 0};
}
KSInstallerError KSInstallerError::incompatibleMac(std::string message) {
  return {Kind::incompatibleMac, std::move(message), "", 0, 0};
}
// The required amount comes first. Both arguments have the same type, so swapped values would
// compile: (500, 200) reads "Required 500 bytes; found 200 bytes."
KSInstallerError KSInstallerError::insufficientMemory(std::int64_t required,
                                                      std::int64_t available) {
  return {Kind::insufficientMemory, "", "", required, available};
}
KSInstallerError KSInstallerError::insufficientDisk(std::int64_t required, std::int64_t available) {
  return {Kind::insufficientDisk, "", "", required, available};
}
// The payload id goes into the text slot and the reason into detail, as in the other payload
// cases.
KSInstallerError KSInstallerError::downloadFailed(std::string payloadID, std::string detail) {
  return {Kind::downloadFailed, std::move(payloadID), std::move(detail), 0, 0};
}
KSInstallerError KSInstallerError::checksumMismatch(std::string payloadID) {
  return {Kind::checksumMismatch, std::move(payloadID), "", 0, 0};
}
KSInstallerError KSInstallerError::invalidArchive(std::string payloadID, std::string detail) {
  return {Kind::invalidArchive, std::move(payloadID), std::move(detail), 0, 0};
}
KSInstallerError KSInstallerError::invalidModel(std::string payloadID, std::string detail) {
  return {Kind::invalidModel, std::move(payloadID), std::move(detail), 0, 0};
}
KSInstallerError KSInstallerError::fileSystem(std::string message) {
  return {Kind::fileSystem, std::move(message), "", 0, 0};
}
KSInstallerError KSInstallerError::setupInProgress() {
  return {Kind::setupInProgress, "", "", 0, 0};
}
KSInstallerError KSInstallerError::cancelled() { return {Kind::cancelled, "", "", 0, 0}; }

std::string KSInstallerError::userFacingMessage() const {
  switch (kind_) {
    case Kind::invalidManifest:
    // The underlying message is withheld from the user and remains available through what().
    case Kind::fileSystem:
      return PREPARING_FAILED;
    case Kind::incompatibleMac:
      // Shown to the user unchanged, so callers of incompatibleMac must pass a message written for
      // them.
      return text_;
    case Kind::insufficientMemory:
      // Names the available amount first, the reverse of the factory's argument order.
      return "This computer has " + fileStyleByteCount(available_) +
             " of memory. Kestrane requires at least " + fileStyleByteCount(required_) + ".";
    case Kind::insufficientDisk:
      return "This computer has " + fileStyleByteCount(available_) +
             " available. Kestrane needs about " + fileStyleByteCount(required_) +
             " of free space to finish setup.";
    case Kind::downloadFailed:
      return "Kestrane could not finish downloading its local assistant files. Check your "
             "connection and try again.";
    case Kind::checksumMismatch:
    // The user can only retry in all three cases; diagnosticKind still tells them apart.
    case Kind::invalidArchive:
    case Kind::invalidModel:
      return NOT_VERIFIED;
    case Kind::setupInProgress:
      return "Kestrane setup is already running in another window.";
    case Kind::cancelled:
      return "Setup was paused. Kestrane will continue from the saved download next time.";
  }
  return PREPARING_FAILED;
}

// These names are separate from the enum's spelling, so renaming an enumerator leaves recorded
// diagnostics unchanged.
std::string KSInstallerError::diagnosticKind() const {
  switch (kind_) {
    case Kind::invalidManifest:
      return "invalid_manifest";
    case Kind::incompatibleMac:
      return "incompatible_mac";
    case Kind::insufficientMemory:
      return "insufficient_memory";
    case Kind::insufficientDisk:
      return "insufficient_disk";
    case Kind::downloadFailed:
      return "download_failed";
    case Kind::checksumMismatch:
      return "checksum_mismatch";
    case Kind::invalidArchive:
      return "invalid_archive";
    case Kind::invalidModel:
      return "invalid_model";
    case Kind::fileSystem:
      return "file_system";
    case Kind::setupInProgress:
      return "setup_in_progress";
    case Kind::cancelled:
      return "cancelled";
  }
  return "unexpected";
}

const char* phaseText(KSInstallerProgressPhase phase) {
  // The index is not checked: the phase must be one of the declared enumerators.
  return PHASE_TEXTS[static_cast<int>(phase)];
}

std::optional<KSInstallerProgressPhase> phaseFromText(const std::string& text) {
  // The bound comes from the table itself, so a new entry is searched without a change here. The
  // position found is the enum value: "syncing" is at index 6 and yields
  // KSInstallerProgressPhase::syncing.
  for (int i = 0; i < static_cast<int>(std::size(PHASE_TEXTS)); ++i) {
    if (text == PHASE_TEXTS[i]) return static_cast<KSInstallerProgressPhase>(i);
  }
  return std::nullopt;
}

}  // namespace kestrane
