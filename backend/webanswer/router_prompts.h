#pragma once

// User messages of the model calls that decide whether and what to search: the router
// prompt and its one repair prompt (run under ROUTER_SYSTEM_PROMPT), and the combined
// answer-or-search tool prompt. Pure functions of their arguments and today's date.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane {

// The router prompt. Only the user text and today's date shape it; the other arguments
// are accepted for the callers' uniform signature.
std::string build_search_decision_prompt(std::string_view user_text,
                                         std::string_view search_context = "",
                                         int searches_used = 0);
std::string build_search_decision_prompt(std::string_view user_text,
                                         std::string_view search_context, int searches_used,
                                         int max_searches);

// Sent once when the router's first reply was neither a route nor empty; quotes that
// reply clipped to INVALID_ROUTER_OUTPUT_LIMIT code points.
inline constexpr size_t INVALID_ROUTER_OUTPUT_LIMIT = 800;
std::string build_search_decision_repair_prompt(std::string_view user_text,
                                                std::string_view invalid_output);

// Answer from the gathered grounding or emit one WEB_SEARCH tool line. Without
// `max_searches` the budget is MAX_WEB_SEARCH_ROUNDS.
std::string build_agentic_tool_prompt(std::string_view user_text,
                                      std::string_view search_context = "", int searches_used = 0);
std::string build_agentic_tool_prompt(std::string_view user_text, std::string_view search_context,
                                      int searches_used, int max_searches);

// The tool prompt with the whole budget used, so the model answers from the grounding.
std::string build_grounded_prompt(std::string_view user_text, std::string_view search_context);

}  // namespace kestrane
