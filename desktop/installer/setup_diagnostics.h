#pragma once

// Setup diagnostics: one failed setup attempt turned into a private record on disk
// ("Diagnostics/setup-latest.json" and one event in "Diagnostics/Setup Events", the newest 20
// kept), and the latest record read back for the details window.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/clock.h"
#include "desktop/installer/installer_manifest.h"

namespace kestrane {

struct KSSetupDiagnosticPayload {
  std::string role;
  std::string id;
  std::int64_t partialBytes = 0;
  std::int64_t expectedBytes = 0;
  bool operator==(const KSSetupDiagnosticPayload&) const = default;
};

struct KSSetupDiagnosticRecord {
  std::int64_t schemaVersion = 1;
  std::string timestamp;
  std::string stage;
  std::string appVersion;
  std::string appBuild;
  std::string bundleIdentifier;
  std::string manifestID;
  std::string manifestSHA256;
  std::string modelSetID;
  std::string runtimeABI;
  std::string errorKind;
  std::string errorMessage;
  std::int64_t requiredMemoryBytes = 0;
  std::int64_t availableMemoryBytes = 0;
  std::int64_t requiredDiskBytes = 0;
  std::int64_t availableDiskBytes = 0;
  std::vector<KSSetupDiagnosticPayload> partialDownloads;
  bool operator==(const KSSetupDiagnosticRecord&) const = default;
};

inline constexpr std::int64_t MAX_DIAGNOSTIC_RECORD_BYTES = 131072;
inline constexpr size_t SETUP_EVENTS_KEPT = 20;

// Controls, U+2028 and U+2029 become blanks, runs of white space one blank, the ends are
// trimmed; at most `limit` scalars are taken. Invalid UTF-8 is repaired first.
std::string sanitizedDiagnosticText(std::string_view text, size_t limit);

// Pretty-printed, keys sorted, "/" written plainly, one final line feed.
std::string encodeDiagnosticRecord(const KSSetupDiagnosticRecord& record);
// Throws JsonDecodingError.
KSSetupDiagnosticRecord decodeDiagnosticRecord(std::string_view bytes);

// The computer's physical memory in bytes; 0 when unknown.
std::int64_t physicalMemoryBytes();

class KSSetupDiagnosticsStore {
 public:
  // `clock` null: the current clock. `memoryBytes` null: physicalMemoryBytes.
  explicit KSSetupDiagnosticsStore(std::filesystem::path supportRoot, const Clock* clock = nullptr,
                                   std::function<std::int64_t()> memoryBytes = nullptr);

  const std::filesystem::path& latestURL() const { return latestURL_; }
  const std::filesystem::path& eventsURL() const { return eventsURL_; }
  const std::filesystem::path& supportRoot() const { return supportRoot_; }

  // Builds the record of one failure (a KSInstallerError or any other exception), saves it
  // and returns it. Throws KSInstallerError::fileSystem (or the file system's error) when
  // saving fails.
  KSSetupDiagnosticRecord recordFailure(const std::exception& error, std::string_view stage,
                                        const KSLoadedManifest& loaded, std::string_view appVersion,
                                        std::string_view appBuild,
                                        std::string_view bundleIdentifier) const;
  // Writes the event file and the latest record, then prunes the events.
  void saveRecord(const KSSetupDiagnosticRecord& record) const;
  // The latest readable record, else the newest readable event; never throws.
  std::optional<KSSetupDiagnosticRecord> loadLatestRecord() const;

 private:
  void pruneSetupEvents() const;

  std::filesystem::path latestURL_;
  std::filesystem::path eventsURL_;
  std::filesystem::path supportRoot_;
  const Clock* clock_;
  std::function<std::int64_t()> memoryBytes_;
};

}  // namespace kestrane
