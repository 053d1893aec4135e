/*
 * Parses an address with GLib and picks one of three answers for the web view. An address that
 * does not parse is cancelled, while a request with no address at all is allowed before any
 * parsing.
 */
#include "desktop/app/navigation_policy.h"

#include <glib.h>

#include <memory>

#include "backend/common/ascii.h"

namespace kestrane {

namespace {

struct UriParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
};

// GLib's strict parser; an address it refuses has no scheme, host or port we can trust.
std::optional<UriParts> parseUri(const std::string& uri) {
  GError* error = nullptr;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      g_uri_parse(uri.c_str(), G_URI_FLAGS_NON_DNS, &error), g_uri_unref);
  if (!parsed) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UriParts parts;
  if (const char* scheme = g_uri_get_scheme(parsed.get())) parts.scheme = ascii_lower(scheme);
  if (const char* host = g_uri_get_host(parsed.get())) parts.host = host;
  if (const int port = g_uri_get_port(parsed.get()); port >= 0) parts.port = port;
  return parts;
}

}  // namespace

NavigationDecision decideNavigation(const std::optional<std::string>& uri,
                                    std::optional<int> selectedPort) {
  if (!uri) return NavigationDecision::allow;
  const std::optional<UriParts> parts = parseUri(*uri);
  if (!parts) return NavigationDecision::cancel;
  if (parts->scheme == "http" && parts->host == "127.0.0.1" && parts->port == selectedPort) {
    return NavigationDecision::allow;
  }
  if (parts->host == "127.0.0.1" || parts->host == "localhost") return NavigationDecision::cancel;
  if (parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "mailto") {
    return NavigationDecision::openOutside;
  }
  return NavigationDecision::cancel;
}

}  // namespace kestrane
