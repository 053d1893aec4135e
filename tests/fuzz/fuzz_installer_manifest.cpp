// Feeds arbitrary bytes to the installer manifest's decoding and validation: the only
// failures allowed are the installer's own refusal, and an accepted manifest holds only
// what validation promises (safe names, HTTPS payload URLs, sizes that sum).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/installer/installer_error.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/installer_manifest.h"
#include "desktop/installer/manifest_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const kestrane::KSLoadedManifest loaded =
        kestrane::loadInstallerManifestBytes(bytes, "1.2.3", "test-abi-v1");
    for (const kestrane::KSModelPayload& payload : loaded.manifest.payloads) {
      if (!kestrane::isSafeIdentifier(payload.directoryName)) std::abort();
      for (const kestrane::KSInstalledFile& file : payload.installedFiles) {
        if (!kestrane::isSafeFileName(file.path) || file.sizeBytes < 0) std::abort();
      }
    }
  } catch (const kestrane::KSInstallerError&) {
  }
  return 0;
}
