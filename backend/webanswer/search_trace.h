#pragma once

// The search trace of one web-answer turn: a JSON map the turn's stages fill, created before
// routing and saved once at the end as one JSON file (sorted keys, indent 2, ASCII only) when
// the turn searched or the default controller recorded a failure. The backend never reads a
// trace file back.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/search_types.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {

using SearchTrace = Json;
using TracedSearchResult = Json;
using TracedSearchImage = Json;

// Clip of titles, sources and queries in traces.
inline constexpr size_t TRACE_TITLE_LIMIT = 500;
inline constexpr size_t TRACE_URL_LIMIT = 1000;

// The folder's name under the runtime root when SEARCH_TRACE_DIR is not set.
inline constexpr std::string_view DEFAULT_SEARCH_TRACE_FOLDER = "search-traces";

// {"created_at", "current_local_date", "search_pipeline_version", "server_code", "thread_id",
//  "user_text", "target_contract", "timings", "query_refinements", "result_reviews",
//  "target_content_fetches", "searches"[, "request_telemetry"]}. `server_code` is the
// process's code-version map; `request_telemetry` is kept only when it is a map.
SearchTrace new_search_trace(const Json& thread_id, std::string_view user_text,
                             const Json& server_code, const Json& request_telemetry = nullptr);

// The packet's metadata with "stage" added and `model_text`'s characters added to
// "approximate_input_chars".
Json context_packet_entry(std::string_view stage, const ContextPacket& packet,
                          std::string_view model_text = {});
// The same entry, appended to trace["context_packets"] (created when missing); returns the
// stored entry.
Json& trace_context_packet(SearchTrace& trace, std::string_view stage, const ContextPacket& packet,
                           std::string_view model_text = {});

// {"source_number", "title" (clip 500), "url" (clip 1000), "snippet" and "page_excerpt"
// (clip 3000)}.
TracedSearchResult trace_search_result(const SearchResult& result, const Json& source_number);
// Any map with the fields "title", "url", "snippet", "content"; a missing one reads as "".
TracedSearchResult trace_search_result(const Json& result, const Json& source_number);

// {"title" (clip 500), "image_url", "thumbnail_url", "origin_url" (clip 1000 each),
//  "source" (clip 500)}.
TracedSearchImage trace_search_image(const SearchImage& image);

// "20260304-090503-123456-thread-42.json"; the thread part is "none" unless `thread_id` is
// an integer.
std::string search_trace_file_name(std::chrono::system_clock::time_point when,
                                   const Json& thread_id);

// The trace as its file holds it: json.dumps(trace, indent=2, sort_keys=True).
std::string search_trace_file_text(const SearchTrace& trace);

// Writes the trace into `folder` (created with its parents; an empty path is the working
// folder) and returns the file's path (`folder` / name), or nullopt when the trace has
// neither "searches" nor "serviceable_failures", or on any file-system error. The text goes
// to a new temporary file beside the target (never through a symbolic link) and is renamed
// into place, so a reader never sees a partial trace. Never throws except std::bad_alloc.
std::optional<std::string> save_search_trace(const SearchTrace& trace,
                                             const std::filesystem::path& folder);

}  // namespace kestrane
