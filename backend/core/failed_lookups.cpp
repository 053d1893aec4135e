#include "backend/core/failed_lookups.h"

#include <netdb.h>

#include <optional>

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

// Whether the resolver's word is one the same lookup would hear again: no such host, or a
// give-up after the resolver's own time-outs; not a busy lookup pool.
bool resolver_failed_for_good(int code, double waited_ms, bool lookups_busy) {
  if (lookups_busy) return false;
  switch (code) {
    case EAI_AGAIN:
      return waited_ms >= RESOLVER_GAVE_UP_MS;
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

std::optional<std::string> failed_lookup_host(std::string_view url, const std::exception& error) {
  if (const auto* late = dynamic_cast<const LookupDeadlineExceeded*>(&error)) {
    if (late->waited_ms() <= SILENT_LOOKUP_SHARE * late->read_ms()) return std::nullopt;
    return late->host();
  }
  // A redirect's destination arrives as a refused redirect that keeps the resolver's word.
  if (const auto* redirect = dynamic_cast<const RedirectLookupFailed*>(&error)) {
    if (!resolver_failed_for_good(redirect->lookup_code(), redirect->lookup_waited_ms(),
                                  redirect->lookups_busy())) {
      return std::nullopt;
    }
    return lookup_host_of(redirect->destination());
  }
  const auto* failed = dynamic_cast<const GaiError*>(&error);
  if (failed == nullptr ||
      !resolver_failed_for_good(failed->code(), failed->waited_ms(),
                                dynamic_cast<const NameLookupsBusy*>(failed) != nullptr)) {
    return std::nullopt;
  }
  return lookup_host_of(url);
}

}  // namespace

void FailedLookups::raise_if_failed(std::string_view url) const {
  std::exception_ptr kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.empty()) return;  // the common case: no URL to take apart
    const std::optional<std::string> host = lookup_host_of(url);
    if (!host) return;
    const auto found = failed_.find(*host);
    if (found == failed_.end()) return;
    kept = found->second;
  }
  std::rethrow_exception(kept);
}

std::string FailedLookups::read_without_hops(std::string_view url,
                                             const std::function<std::string()>& read) {
  raise_if_failed(url);
  try {
    return read();
  } catch (...) {
    note(url, std::current_exception());
    throw;
  }
}

bool FailedLookups::failed_for_good(std::string_view url, const std::exception& error) {
  return failed_lookup_host(url, error).has_value();
}

bool FailedLookups::note(std::string_view url, std::exception_ptr error) {
  if (!error) return false;
  std::optional<std::string> host;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& raised) {
    host = failed_lookup_host(url, raised);
  } catch (...) {
    return false;
  }
  if (!host) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  failed_.emplace(std::move(*host), std::move(error));
  return true;
}

}  // namespace kestrane
