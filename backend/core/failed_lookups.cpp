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

bool resolver_failed_for_good(int code) {
  switch (code) {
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
  // A redirect's destination arrives as a refused redirect that keeps the resolver's word.
  if (const auto* redirect = dynamic_cast<const RedirectLookupFailed*>(&error)) {
    if (redirect->lookups_busy() || !resolver_failed_for_good(redirect->lookup_code())) {
      return std::nullopt;
    }
    return lookup_host_of(redirect->destination());
  }
  const auto* failed = dynamic_cast<const GaiError*>(&error);
  if (failed == nullptr || dynamic_cast<const NameLookupsBusy*>(failed) != nullptr ||
      !resolver_failed_for_good(failed->code())) {
    return std::nullopt;
  }
  return lookup_host_of(url);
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
