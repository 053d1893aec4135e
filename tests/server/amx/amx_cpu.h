#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kestrane::testing {

// Whether this CPU offers the AMX tiles and int8 multiplies that ggml's AMX kernels use.
inline bool cpu_has_amx() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool tile = false, int8 = false;
    for (std::string w; words >> w;) {
      tile = tile || w == "amx_tile";
      int8 = int8 || w == "amx_int8";
    }
    return tile && int8;
  }
  return false;
}

constexpr const char* NO_AMX = "skipped: no AMX on this CPU";

}  // namespace kestrane::testing
