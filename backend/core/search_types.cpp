/*
 * Rebuilds a search result around new page content, leaving the given record unchanged.
 */
#include "backend/core/search_types.h"

#include <utility>

namespace kestrane {

SearchResult with_content(const SearchResult& result, std::string content) {
  return SearchResult{result.title, result.url, result.snippet, std::move(content)};
}

}  // namespace kestrane
