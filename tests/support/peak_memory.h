#pragma once
// The process's peak resident memory as the kernel keeps it (VmHWM), and its reset to what the
// process holds now, so a check can measure what one call costs at its peak.
#include <malloc.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kestrane::testing {

// Free heap memory goes back to the system first: what the check then allocates there is
// counted, not hidden in pages the process already held. False where the kernel refuses.
inline bool reset_peak_resident() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

inline std::optional<long long> peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    long long kilobytes = 0;
    if (fields >> kilobytes) return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace kestrane::testing
