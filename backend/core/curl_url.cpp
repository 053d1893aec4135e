#include "backend/core/curl_url.h"

#include <new>

namespace kestrane {

std::optional<CurlUrl> CurlUrl::parse(std::string_view url, unsigned int flags) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, Cleanup> handle(curl_url());
  if (!handle) throw std::bad_alloc();
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return CurlUrl(std::move(handle));
}

std::optional<std::string> CurlUrl::part(CURLUPart which, unsigned int flags) const {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle_.get(), which, &raw, flags);
  // libcurl may hand back a copy with an error (a host its IDN conversion refused): ours to
  // free either way.
  std::unique_ptr<char, decltype(&curl_free)> owned(raw, &curl_free);
  if (code != CURLUE_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

}  // namespace kestrane
