/*
 * Turns search results into numbered text for the model and merges image results into a bounded
 * list of rows. The next_index of one search is meant as the start_index of the next, which keeps
 * source numbers from repeating between searches.
 */
#include "backend/webanswer/grounding_items.h"

#include <unordered_set>

#include "backend/common/text.h"
#include "backend/common/value.h"

namespace kestrane {
namespace {

std::string row_identity(const Json& row) {
  return text_of(first_truthy(row, {"image_url", "thumbnail_url", "origin_url"}));
}

}  // namespace

GroundingItems format_search_results(std::string_view query,
                                     const std::vector<SearchResult>& results,
                                     long long start_index) {
  if (results.empty()) {
    // An empty search uses up no number.
    return {"No grounding items found for query: " + std::string(query), start_index};
  }
  std::string text = "Grounding items for query: ";
  text += query;
  text += "\n";
  long long number = start_index;
  for (const SearchResult& result : results) {
    text += "\n[" + std::to_string(number++) + "] " + result.title;
    text += "\nURL: " + result.url;
    if (!result.snippet.empty()) text += "\nSnippet: " + result.snippet;
    if (!result.content.empty()) text += "\nPage excerpt: " + result.content;
    text += "\n";
  }
  // number is now one past the last one used: three results from 4 are numbered 4, 5 and 6, and 7
  // is returned.
  return {strip(text), number};
}

ImageRow image_to_dict(const SearchImage& image) {
  ImageRow row = Json::object();
  row["title"] = image.title;
  row["image_url"] = image.image_url;
  row["thumbnail_url"] = image.thumbnail_url;
  row["origin_url"] = image.origin_url;
  row["source"] = image.source;
  return row;
}

Json merge_image_results(const Json& existing, const std::vector<SearchImage>& new_images,
                         size_t limit) {
  Json merged = Json::array();
  std::unordered_set<std::string> seen;
  if (existing.is_array()) {
    for (const Json& row : existing) {
      if (merged.size() >= limit) break;
      // Existing rows are kept as they are, even duplicates or rows without a URL; only new images
      // are filtered.
      merged.push_back(row);
    }
    for (const Json& row : existing) seen.insert(row_identity(row));
  }
  for (const SearchImage& image : new_images) {
    if (merged.size() >= limit) break;
    ImageRow row = image_to_dict(image);
    std::string identity = row_identity(row);
    // An image with no URL at all has an empty identity and is dropped. Recording each accepted
    // identity also removes repeats within new_images.
    if (identity.empty() || seen.count(identity)) continue;
    seen.insert(identity);
    merged.push_back(std::move(row));
  }
  return merged;
}

}  // namespace kestrane
