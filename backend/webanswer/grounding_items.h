#pragma once

// The numbered grounding-items text of one search's results, and image rows: the keyed form
// of one image result and the merge of new image results into a turn's list.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/search_types.h"

namespace kestrane {

// {"title", "image_url", "thumbnail_url", "origin_url", "source"}: all text.
using ImageRow = Json;

struct GroundingItems {
  std::string text;
  long long next_index = 1;  // the first source number the next search should use
};

// "Grounding items for query: <query>", an empty line, then per result "[n] <title>",
// "URL: <url>", "Snippet: ..." and "Page excerpt: ..." when not empty and an empty line;
// the whole text trimmed. No results: "No grounding items found for query: <query>".
GroundingItems format_search_results(std::string_view query,
                                     const std::vector<SearchResult>& results,
                                     long long start_index = 1);

ImageRow image_to_dict(const SearchImage& image);

// `existing` (a list of rows; anything else counts as none) followed by the new images whose
// identity (first non-empty of image_url, thumbnail_url, origin_url, compared as plain text)
// is new, cut to `limit` rows. `existing` is not changed.
Json merge_image_results(const Json& existing, const std::vector<SearchImage>& new_images,
                         size_t limit = 4);

}  // namespace kestrane
