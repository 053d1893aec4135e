#pragma once

// DuckDuckGo image search: a search page gives the request token, the image JSON endpoint
// gives the rows, which become de-duplicated image records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/fetch_environment.h"
#include "backend/core/search_types.h"

namespace kestrane {

// The first "vqd=" token of a search page (quotes not included), or nothing.
std::optional<std::string> extract_duckduckgo_vqd(std::string_view page);

// The image records of a reply's "results" rows: rows without image and thumbnail are
// skipped, an image address (else the thumbnail) seen before is skipped, and the walk
// stops once `limit` images are taken (the limit is tested after each addition). Raises
// ValueError for a reply of another shape.
std::vector<SearchImage> images_from_reply(const Json& reply, int limit);

// The two-step exchange against the DuckDuckGo main site at `base_url`. A blank query
// gives nothing without a request; a challenge page raises RuntimeError. A set
// `stop_requested` ends either request's lookup or transfer with TransferStopped.
std::vector<SearchImage> duckduckgo_image_search(const FetchEnvironment& env,
                                                 const std::string& base_url,
                                                 const std::string& query, int limit,
                                                 const StopRequested& stop_requested = {});

}  // namespace kestrane
