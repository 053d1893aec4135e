#pragma once

// libcurl's URL parser behind one owning handle: parse a text once, read its parts.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

class CurlUrl {
 public:
  // The URL as libcurl parses it under `flags` (CURLU_*); nullopt when libcurl refuses it
  // or it holds a NUL (libcurl would read only the text before it). Throws std::bad_alloc
  // when libcurl cannot make a handle.
  static std::optional<CurlUrl> parse(std::string_view url, unsigned int flags = 0);

  // One part as libcurl gives it (with `flags`, e.g. CURLU_DEFAULT_PORT); nullopt when the
  // URL has none.
  std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const;

 private:
  struct Cleanup {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  explicit CurlUrl(std::unique_ptr<CURLU, Cleanup> handle) : handle_(std::move(handle)) {}
  std::unique_ptr<CURLU, Cleanup> handle_;
};

}  // namespace kestrane
