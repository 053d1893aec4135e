#pragma once
// Fixed limits of the web-answer pipeline, shared by both controllers, the prompt
// builders and the server's health report.
#include <array>
#include <cstddef>
#include <string_view>

namespace kestrane {

inline constexpr int MAX_WEB_SEARCH_ROUNDS = 2;
inline constexpr int SEARCH_PIPELINE_VERSION = 65;
// Longest router query accepted, and longest user message sent to the provider unchanged.
inline constexpr size_t SERVICEABLE_WEB_MAX_QUERY_CHARS = 300;
inline constexpr int SERVICEABLE_WEB_IMAGE_LIMIT = 4;
inline constexpr int SERVICEABLE_WEB_TITLE_CHARS = 180;
inline constexpr int SERVICEABLE_WEB_SNIPPET_CHARS = 520;
inline constexpr int SERVICEABLE_WEB_EXCERPT_CHARS = 800;
inline constexpr int SERVICEABLE_WEB_EXCERPT_QUANTUM = 64;
inline constexpr std::array<std::string_view, 6> SERVICEABLE_WEB_TRACKING_KEYS = {
    "mc_cid", "ref_src", "mc_eid", "gclid", "fbclid", "igshid"};
inline constexpr int TARGET_CONTENT_FETCH_LIMIT = 4;
inline constexpr int TRACE_EXCERPT_LIMIT = 3000;

}  // namespace kestrane
