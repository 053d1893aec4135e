#include "desktop/app/setup_details.h"

#include <vector>

#include "backend/common/text.h"
#include "desktop/platform/byte_count.h"

namespace kestrane {

namespace {

// The stored kind of a computer that cannot run setup keeps its historical key; the user
// reads what it means here.
std::string shownErrorKind(const std::string& kind) {
  return kind == "incompatible_mac" ? "incompatible_system" : kind;
}

}  // namespace

std::string setupDetailsText(const KSSetupDiagnosticRecord& record) {
  std::vector<std::string> lines = {
      "Kestrane setup details",
      "Time: " + record.timestamp,
      "Stage: " + record.stage,
      "App: " + record.appVersion + " (" + record.appBuild + ")",
      "Bundle: " + record.bundleIdentifier,
      "Manifest: " + record.manifestID,
      "Manifest SHA-256: " + record.manifestSHA256,
      "Model set: " + record.modelSetID,
      "Runtime: " + record.runtimeABI,
      "Error type: " + shownErrorKind(record.errorKind),
      "Error: " + record.errorMessage,
      "Memory: " + fileStyleByteCount(record.availableMemoryBytes) + " detected; " +
          fileStyleByteCount(record.requiredMemoryBytes) + " required",
      "Disk: " + fileStyleByteCount(record.availableDiskBytes) + " available; " +
          fileStyleByteCount(record.requiredDiskBytes) + " required now",
      "Saved downloads:",
  };
  // A payload of which nothing was saved has no saved download to list.
  for (const auto& partial : record.partialDownloads) {
    if (partial.partialBytes <= 0) continue;
    lines.push_back("- " + partial.role + ": " + fileStyleByteCount(partial.partialBytes) + " of " +
                    fileStyleByteCount(partial.expectedBytes));
  }
  if (lines.back() == "Saved downloads:") lines.back() += " none";
  return join(lines, "\n");
}

}  // namespace kestrane
