#pragma once
// The search step of the agentic web turn: each query searched with one retry (and once
// more without its outer quotes when that found nothing), its results numbered on from the
// turn's earlier searches, its images collected beside it within a fixed budget, and one
// trace entry per query. The grounding text it returns is what the turn's prompts quote.
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/search_types.h"
#include "backend/server/turn_images.h"
#include "backend/server/web_search_retry.h"

namespace kestrane {

class WebTurnHost;

// Images asked for per query.
inline constexpr int SEARCH_CONTEXT_IMAGE_LIMIT = 4;

struct SearchContextOptions {
  // How long, from its start, an image search may hold a query up.
  double image_budget_seconds = 1.5;
  // Runs each image search; the task is never joined, only waited for on its holder.
  BackgroundStarter image_starter = start_detached_thread;
  SearchPause retry_pause = sleep_seconds;
};

// The installed image budget (the default before the settings are installed), detached
// image threads and the real pause.
SearchContextOptions search_context_options();

struct SearchContext {
  // The query blocks joined by blank lines, stripped; "" without queries.
  std::string text;
  // The source number the turn's next result gets.
  long long next_index = 1;
  // Every query's images, in query order.
  std::vector<SearchImage> images;
};

// Searches every query in order; the first result gets `start_index`. A query whose search
// fails is reported in its block ("Search failed for <query>: <error>") and uses no number;
// any other error finishes and records that query's entry, then leaves (no status sent).
// With `trace_searches` (a list) one entry per query is appended. Ends by sending a status
// message, "Reading N sources" or "Finding sources...", whose delivery is not checked.
SearchContext search_context(WebTurnHost& host, const std::vector<std::string>& queries,
                             long long start_index = 1, Json* trace_searches = nullptr,
                             const SearchContextOptions& options = search_context_options());

// "Reading 1 source", "Reading N sources", or "Finding sources..." for none.
std::string search_context_status_text(long long total_results);

}  // namespace kestrane
