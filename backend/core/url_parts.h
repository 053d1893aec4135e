#pragma once

// The strict side of URL handling for outgoing requests: splitting that refuses what
// Python's urllib refuses, host, port and user information of an authority, IDNA 2003
// host conversion, reference resolution and credential redaction for error texts.
// (Plain splitting, percent-decoding and form encoding are in backend/common/url_codec.h.)

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/url_codec.h"

namespace kestrane {

// split_url (url_codec.h), but throws ValueError when the URL cannot be split: unbalanced square
// brackets in the authority, a bracketed host that is no IPv6 address (an IPv4 address in brackets
// included), or an authority that NFKC normalisation turns into one with new
// delimiters. Leading control characters and blanks are dropped; tabs and line breaks
// are removed anywhere.
UrlParts split_url_strict(std::string_view url);

struct UrlAuthority {
  std::optional<std::string> hostname;  // lower-cased, without brackets; absent when empty
  std::optional<int> port;              // absent when not given or empty
  bool has_userinfo = false;            // any "@" in the authority
};

// Throws ValueError for a port that is not all ASCII digits or lies outside 0-65535.
UrlAuthority parse_authority(std::string_view netloc);

// IDNA 2003 ToASCII per label (labels separated by the full stop and its ideographic and
// full-width forms); an ASCII name only has its label lengths tested (1 to 63, a final
// empty label allowed). Throws ValueError when the conversion fails and for a host holding a
// NUL or any other C0 control byte.
std::string idna_to_ascii_host(std::string_view host);

// The host as it goes into a URL: IPv6 literals in brackets (a zone as "%25zone").
std::string host_for_url(std::string_view ascii_host);

// `reference` resolved against the absolute `base` (urljoin rules: a reference with
// another scheme is returned unchanged).
std::string join_url(std::string_view base, std::string_view reference);

// Bytes outside the printable ASCII range (and blanks) as %XX; everything else kept.
std::string percent_encode_unsafe(std::string_view text);

// The URL with any user name and password removed from its authority, for error texts.
// Never throws except std::bad_alloc.
std::string redact_url_credentials(std::string_view url);

}  // namespace kestrane
