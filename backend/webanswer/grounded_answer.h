#pragma once

// The default controller's grounded answer: the user prompt built around the numbered
// evidence packet, and the deterministic check that lets an answer through only when every
// citation names a record of the packet. The system prompt of that call is
// SERVICEABLE_WEB_GROUNDED_SYSTEM_PROMPT (system_prompts.h).

#include <set>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/regex.h"

namespace kestrane {

// "[1]" or "[2, 3]": numbers separated by commas, no blank right inside the brackets.
extern const Regex SERVICEABLE_CITATION_RE;

// Error texts of the answer check, in the order its steps test them.
inline constexpr std::string_view GROUNDED_ANSWER_UNFINISHED =
    "grounded answer did not finish normally";
inline constexpr std::string_view GROUNDED_ANSWER_NO_PROSE =
    "grounded answer contained control output or no visible prose";
inline constexpr std::string_view GROUNDED_ANSWER_TOOL_CALL =
    "grounded answer attempted another tool call";
inline constexpr std::string_view GROUNDED_ANSWER_BAD_CITATIONS =
    "grounded answer cited nonexistent sources: ";
inline constexpr std::string_view GROUNDED_ANSWER_NO_CITATIONS =
    "grounded factual answer omitted citations";

// Longest answer without citations that may pass as one clarification question.
inline constexpr size_t GROUNDED_CLARIFICATION_MAX_CHARS = 400;

// The user text and today's local date as JSON strings (non-ASCII kept), then the packet.
std::string build_serviceable_grounded_prompt(std::string_view user_text,
                                              std::string_view evidence_packet);

struct GroundedAnswerCheck {
  std::string text;   // the cleaned answer, citations kept; "" on failure
  std::string error;  // "" on success
};

// Reads the outcome's "stats", "stopped", "error", "metadata_error", "repeated",
// "length_limited", "tool_query", "held_tool_text" and "text". Never throws.
GroundedAnswerCheck serviceable_grounded_answer_text(
    const Json& outcome, const std::set<long long>& valid_source_numbers);

}  // namespace kestrane
