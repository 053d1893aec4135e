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
  if (curl_url_get(handle_.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace kestrane
