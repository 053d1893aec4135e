#include "desktop/app/setup_details.h"

#include <vector>

#include "backend/common/text.h"
#include "desktop/platform/byte_count.h"

namespace kestrane {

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
      "Error type: " + record.errorKind,
      "Error: " + record.errorMessage,
      "Memory: " + fileStyleByteCount(record.availableMemoryBytes) + " detected; " +
          fileStyleByteCount(record.requiredMemoryBytes) + " required",
      "Disk: " + fileStyleByteCount(record.availableDiskBytes) + " available; " +
          fileStyleByteCount(record.requiredDiskBytes) + " required now",
      "Saved downloads:",
  };
  for (const auto& partial : record.partialDownloads) {
    lines.push_back("- " + partial.role + ": " + fileStyleByteCount(partial.partialBytes) + " of " +
                    fileStyleByteCount(partial.expectedBytes));
  }
  return join(lines, "\n");
}

}  // namespace kestrane
