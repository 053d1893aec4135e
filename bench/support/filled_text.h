#pragma once
// Page-like benchmark text: `lead`, then `pieces` in turn from the `seed`-th, cut to `length`
// code points.
#include <cstddef>
#include <initializer_list>
#include <string>

#include "backend/common/utf8.h"

namespace kestrane::bench {

inline std::string filled_text(const std::string& lead, std::size_t length, int seed,
                               std::initializer_list<const char*> pieces) {
  std::string out = lead;
  const std::size_t count = pieces.size();
  for (std::size_t i = static_cast<std::size_t>(seed); kestrane::cp_length(out) < length; ++i) {
    out += *(pieces.begin() + i % count);
  }
  return kestrane::cp_prefix(out, length);
}

}  // namespace kestrane::bench
