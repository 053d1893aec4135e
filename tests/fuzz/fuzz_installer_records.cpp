// Feeds arbitrary bytes to the install receipt and setup diagnostics readers: they either
// decode or refuse with a decoding error, and a decoded record survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/installer/install_receipt.h"
#include "desktop/installer/setup_diagnostics.h"
#include "desktop/installer/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const kestrane::KSInstallReceipt receipt = kestrane::decodeReceipt(bytes);
    if (kestrane::decodeReceipt(kestrane::encodeReceipt(receipt)) != receipt) std::abort();
  } catch (const kestrane::JsonDecodingError&) {
  }
  try {
    const kestrane::KSSetupDiagnosticRecord record = kestrane::decodeDiagnosticRecord(bytes);
    if (kestrane::decodeDiagnosticRecord(kestrane::encodeDiagnosticRecord(record)) != record) {
      std::abort();
    }
  } catch (const kestrane::JsonDecodingError&) {
  }
  kestrane::sanitizedDiagnosticText(bytes, 64);
  return 0;
}
