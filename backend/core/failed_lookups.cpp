#include "backend/core/failed_lookups.h"

#include <netdb.h>

#include "backend/core/fetch_errors.h"
#include "backend/core/url_parts.h"

namespace kestrane {

namespace {

// The host as the guard looks it up: lower-case, IDNA ASCII.
std::optional<std::string> lookup_host_of(std::string_view url) {
  try {
    const UrlAuthority authority = parse_authority(split_url_strict(url).netloc);
    if (!authority.hostname) return std::nullopt;
    return idna_to_ascii_host(*authority.hostname);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

bool resolver_failed_for_good(const GaiError& error) {
  if (dynamic_cast<const NameLookupsBusy*>(&error) != nullptr) return false;
  switch (error.code()) {
    case EAI_AGAIN:  // no name server answered within the resolver's own time-outs
    case EAI_NONAME:
    case EAI_FAIL:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> failed_lookup_host(std::string_view url, const std::exception& error) {
  if (const auto* late = dynamic_cast<const LookupDeadlineExceeded*>(&error)) return late->host();
  // The guard passes a resolver failure on unchanged only for the URL's own host; a
  // redirect's arrives as a refused redirect.
  if (const auto* failed = dynamic_cast<const GaiError*>(&error);
      failed != nullptr && resolver_failed_for_good(*failed)) {
    return lookup_host_of(url);
  }
  return std::nullopt;
}

void FailedLookups::raise_if_failed(std::string_view url) const {
  const std::optional<std::string> host = lookup_host_of(url);
  if (!host) return;
  std::exception_ptr kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = failed_.find(*host);
    if (found == failed_.end()) return;
    kept = found->second;
  }
  std::rethrow_exception(kept);
}

void FailedLookups::note(std::string_view url, const std::exception& error) {
  std::optional<std::string> host = failed_lookup_host(url, error);
  if (!host) return;
  std::exception_ptr thrown = std::current_exception();
  if (!thrown) return;
  std::lock_guard<std::mutex> lock(mutex_);
  failed_.emplace(std::move(*host), std::move(thrown));
}

}  // namespace kestrane
