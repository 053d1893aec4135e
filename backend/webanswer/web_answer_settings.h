#pragma once
// Fixed limits of the web-answer pipeline, shared by both controllers, the prompt
// builders, the search trace and the server's health report.
#include <cstddef>
#include <string_view>

namespace kestrane {

inline constexpr int MAX_WEB_SEARCH_ROUNDS = 2;
inline constexpr long long SEARCH_PIPELINE_VERSION = 65;

// Longest router query accepted, and longest user message sent to the provider unchanged.
inline constexpr size_t SERVICEABLE_WEB_MAX_QUERY_CHARS = 300;
inline constexpr size_t SERVICEABLE_WEB_MAX_RECORDS = 8;
inline constexpr size_t SERVICEABLE_WEB_PACKET_CHARS = 8000;
inline constexpr size_t SERVICEABLE_WEB_IMAGE_LIMIT = 4;
inline constexpr size_t SERVICEABLE_WEB_TITLE_CHARS = 180;
inline constexpr size_t SERVICEABLE_WEB_SNIPPET_CHARS = 520;
inline constexpr size_t SERVICEABLE_WEB_EXCERPT_CHARS = 800;
inline constexpr size_t SERVICEABLE_WEB_EXCERPT_QUANTUM = 64;
// Longest raw result URL a packet record may carry.
inline constexpr size_t SERVICEABLE_WEB_URL_CHARS = 1000;
// Query keys dropped from canonical URLs, besides every key that begins "utm_".
inline constexpr std::string_view SERVICEABLE_WEB_TRACKING_KEYS[] = {"fbclid", "gclid",  "igshid",
                                                                     "mc_cid", "mc_eid", "ref_src"};
inline constexpr size_t TARGET_CONTENT_FETCH_LIMIT = 4;

// Fewest supporting sources a synthesis review may rest on.
inline constexpr size_t SYNTHESIS_MIN_SOURCES = 2;

// Clip of snippets and page excerpts in traces.
inline constexpr size_t TRACE_EXCERPT_LIMIT = 3000;

}  // namespace kestrane
