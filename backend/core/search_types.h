#pragma once

// The records one web search yields: result rows (with the page excerpt once read) and
// image rows. Plain immutable-by-convention values; a read page gives a new record.

#include <string>

namespace kestrane {

// One web result. `content` is empty until the page has been read and excerpted.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;
  bool operator==(const SearchResult&) const = default;
};

// One image result; `origin_url` is the page the image comes from.
struct SearchImage {
  std::string title;
  std::string image_url;
  std::string thumbnail_url;
  std::string origin_url;
  std::string source;
  bool operator==(const SearchImage&) const = default;
};

// A copy of `result` whose content is `content` (title, url and snippet kept).
SearchResult with_content(const SearchResult& result, std::string content);

}  // namespace kestrane
