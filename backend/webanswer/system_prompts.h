#pragma once

// The fixed system prompts of the web-answer model calls and the guidance paragraphs that
// several prompts quote word for word. All are constant-initialised, so other constants
// may read them during static initialisation.

#include <string_view>

namespace kestrane {

// Guidance paragraphs embedded in prompts; never used as a system prompt.
extern const std::string_view SOURCE_OF_RECORD_GUIDANCE;
extern const std::string_view EVENT_STATUS_GUIDANCE;
extern const std::string_view DATE_RECONCILIATION_GUIDANCE;

// The hidden search-router call (router and router repair prompts).
extern const std::string_view ROUTER_SYSTEM_PROMPT;
// The compact judge's answer-shape classifier call.
extern const std::string_view REVIEW_MODE_SYSTEM_PROMPT;
// The compact evidence judge call and its repair call.
extern const std::string_view COMPACT_EVIDENCE_SYSTEM_PROMPT;
// The agentic result review in synthesis mode.
extern const std::string_view SYNTHESIS_REVIEW_SYSTEM_PROMPT;
// The qualified-synthesis completion call.
extern const std::string_view SYNTHESIS_COMPLETION_SYSTEM_PROMPT;
// The default controller's grounded answer over its numbered evidence packet.
extern const std::string_view SERVICEABLE_WEB_GROUNDED_SYSTEM_PROMPT;
// The hidden chat-title call.
extern const std::string_view TITLE_SYSTEM_PROMPT;

// The default controller's strict router: an opening, SEARCH_EVIDENCE_POLICY, a closing.
extern const std::string_view SERVICEABLE_WEB_ROUTER_SYSTEM_PROMPT;
// DEFAULT_SYSTEM_PROMPT followed by a suffix (two blanks where they meet): the streamed
// answer after a no-search routing decision, and the final grounded web answer.
extern const std::string_view NO_SEARCH_FINAL_SYSTEM_PROMPT;
extern const std::string_view GROUNDED_FINAL_SYSTEM_PROMPT;

}  // namespace kestrane
