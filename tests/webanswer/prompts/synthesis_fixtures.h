#pragma once

// Small records the synthesis prompt and rule tests build their reviews and traces from.

#include <initializer_list>
#include <string>

#include "backend/common/json.h"

namespace kestrane::testing {

inline Json claim(const std::string& text, const Json& sources,
                  const std::string& status = "confirmed") {
  return {{"claim", text}, {"sources", sources}, {"status", status}};
}

// One search whose results carry the given source numbers, each on its own page.
inline Json trace_with_sources(std::initializer_list<long long> numbers) {
  Json results = Json::array();
  for (long long n : numbers) {
    results.push_back({{"source_number", n}, {"url", "https://a.example/" + std::to_string(n)}});
  }
  return {{"searches", {{{"results", results}}}}};
}

}  // namespace kestrane::testing
