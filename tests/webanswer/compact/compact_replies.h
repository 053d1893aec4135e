/*
 * Builds reply texts for tests by layering maps of field values: the caller's overrides win over a
 * variant's values, and those win over the answer defaults. The search, clarify and slow variants
 * hand their merged map to the base builder, which alone writes the text, one "NAME: value" line
 * per field in protocol order.
 */
#pragma once

// Compact judge replies in the ten-field protocol, for the reader's and the judge's tests.

#include <map>
#include <string>

#include "backend/webanswer/compact_decision.h"

namespace kestrane::testing {

// A reply built from the ten fields, each overridable; an empty override value drops the
// field.
inline std::string reply(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> fields = {
      {"DECISION", "ANSWER"},
      {"REVIEW_MODE", "SINGLE_FACT"},
      {"ROW", "2"},
      {"CORROBORATING_ROW", "3"},
      {"TARGET_STATUS", "MATCH"},
      {"TEMPORAL_STATUS", "VERIFIED"},
      {"EVENT_STATUS", "NOT_APPLICABLE"},
      {"SOURCE_REQUIREMENT", "RELIABLE"},
      {"SOURCE_STATUS", "RELIABLE"},
      {"RESPONSE", "The filing is due March 31."},
  };
  for (const auto& [name, value] : overrides) fields[name] = value;
  std::string text;
  // Walking the protocol list rather than the map fixes the line order and leaves out override
  // names the protocol lacks, so a test that needs an unknown or repeated field must append that
  // line itself.
  for (std::string_view name : COMPACT_EVIDENCE_PROTOCOL_FIELDS) {
    const std::string& value = fields[std::string(name)];
    if (!value.empty()) text += std::string(name) + ": " + value + "\n";
  }
  return text;
}

// TARGET_STATUS and REVIEW_MODE are not set here, so they stay MATCH and SINGLE_FACT from the base
// reply.
inline std::string search_reply(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> fields = {
      {"DECISION", "SEARCH"},         {"ROW", "NONE"},
      {"CORROBORATING_ROW", "NONE"},  {"SOURCE_REQUIREMENT", "PRIMARY"},
      {"SOURCE_STATUS", "UNCERTAIN"}, {"TEMPORAL_STATUS", "UNCERTAIN"},
      {"EVENT_STATUS", "MISMATCH"},   {"RESPONSE", "Acme Corp annual filing deadline 2099"}};
  for (const auto& [name, value] : overrides) fields[name] = value;
  // An empty override is still in the map at this point, so it blanks the base default and the
  // field is dropped.
  return reply(fields);
}

inline std::string clarify_reply(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> fields = {{"DECISION", "CLARIFY"},
                                               {"ROW", "NONE"},
                                               {"CORROBORATING_ROW", "NONE"},
                                               {"TARGET_STATUS", "AMBIGUOUS"},
                                               {"RESPONSE", "Which Acme company do you mean?"}};
  for (const auto& [name, value] : overrides) fields[name] = value;
  return reply(fields);
}

// Temporal, event and source fields keep the answer defaults, so a slow reply still reads VERIFIED
// and RELIABLE there.
inline std::string slow_reply(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> fields = {
      {"DECISION", "SLOW"},          {"REVIEW_MODE", "SYNTHESIS"},   {"ROW", "NONE"},
      {"CORROBORATING_ROW", "NONE"}, {"TARGET_STATUS", "UNCERTAIN"}, {"RESPONSE", "NONE"}};
  for (const auto& [name, value] : overrides) fields[name] = value;
  return reply(fields);
}

}  // namespace kestrane::testing
