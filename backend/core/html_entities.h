#pragma once

// HTML character references as the HTML standard decodes them in text (the same results
// as Python's html.unescape): named references from the HTML5 list, the legacy names
// also without ';' and by their longest prefix, numeric references with the standard's
// fixes for NUL, CR, the Windows-1252 range, surrogates and non-characters.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// The text of the named reference `name` exactly as written after '&' (with its ';'
// when the name needs one), or nullopt when the HTML5 list has no such name.
std::optional<std::string_view> html_named_entity(std::string_view name);

// One decoding pass over `text`; text that is no reference stays as it is. Linear in
// the input and never throws.
std::string html_unescape(std::string_view text);

}  // namespace kestrane
