#pragma once

// Compact decisions as the judge's reply reader gives them, for the verification tests.

#include <string>

#include "backend/common/json.h"

namespace kestrane::testing {

inline Json answer_decision(const Json& row_number, const Json& corroborating,
                            const std::string& answer, const std::string& requirement = "reliable",
                            const std::string& status = "reliable",
                            const std::string& temporal = "not_applicable") {
  return {{"action", "answer"},
          {"review_mode", "single_fact"},
          {"row", row_number},
          {"corroborating_row", corroborating},
          {"target_status", "match"},
          {"temporal_status", temporal},
          {"event_status", "not_applicable"},
          {"source_requirement", requirement},
          {"source_status", status},
          {"answer", answer},
          {"question", ""},
          {"query", ""},
          {"parse_status", "protocol"},
          {"parse_reason", ""},
          {"raw_text", "DECISION: ANSWER"}};
}

// A copy of the record with one key set.
inline Json with(Json record, const std::string& key, const Json& value) {
  record[key] = value;
  return record;
}

}  // namespace kestrane::testing
