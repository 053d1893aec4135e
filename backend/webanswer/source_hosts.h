#pragma once

// The site behind a search result: its host, the one label of the host that names the
// site, and whether the site is named by the initials of an organisation the request
// spells out in full. Pure; never fails on any text.

#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// The lower-case host of the URL's network location (user information, port and IPv6
// brackets removed); "" when the URL has no "//" part, an empty host, or does not split.
std::string url_host(std::string_view url);

// The host ends with ".gov" or ".edu".
bool is_likely_primary_record_url(std::string_view url);

// The label that names the site, in its normal form: the second-last label, or the
// third-last under a two-letter country code with a short second level (shop.co.uk).
std::string registrable_domain_label(std::string_view host);

// A run of 3 or more title-cased request words, each cleaned, stemmed and lower-cased.
using NameGroup = std::vector<std::string>;
std::vector<NameGroup> request_name_groups(std::string_view user_text);

// The site's registrable label is the initialism of a name group of the request and the
// title names every word of that group.
bool named_entity_initialism_domain_match(std::string_view user_text, std::string_view url,
                                          std::string_view title);
// The same for a request whose name groups are known and a host's registrable label.
bool initialism_domain_label_match(const std::vector<NameGroup>& name_groups,
                                   std::string_view domain_label, std::string_view title);

}  // namespace kestrane
