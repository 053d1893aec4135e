#pragma once

// HTML character references as the HTML standard decodes them in text (the same results
// as Python's html.unescape): named references from the HTML5 list, the legacy names
// also without ';' and by their longest prefix, numeric references with the standard's
// fixes for NUL, CR, the Windows-1252 range, surrogates and non-characters.

#include <cstddef>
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

// Decodes the reference whose '&' is at `amp` into `decoded` (its old content is
// dropped) and returns the position after what it consumed. When nothing decodes,
// `decoded` is "&" and the result is amp + 1.
size_t decode_reference_at(std::string_view text, size_t amp, std::string& decoded);

// Bytes that end the name of a named reference.
inline bool ends_reference_name(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
         c == ';';
}

// Whether a reference may start at the '&' at `amp` (a name, or '#' for a number); when
// not, the '&' stays as it is.
inline bool reference_may_start(std::string_view text, size_t amp) {
  if (amp + 1 >= text.size()) return false;
  const unsigned char next = static_cast<unsigned char>(text[amp + 1]);
  return next == '#' || !ends_reference_name(next);
}

// The decoding pass of html_unescape handed to `sink` piece by piece, in order, instead
// of being gathered: literal runs and decoded references, none of them empty.
template <class Sink>
void html_unescape_to(std::string_view text, Sink&& sink) {
  std::string decoded;
  size_t copied = 0;  // text before this has been handed on
  size_t from = 0;
  for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', from)) {
    if (!reference_may_start(text, amp)) {
      from = amp + 1;  // a literal '&' stays in the literal run
      continue;
    }
    if (amp > copied) sink(text.substr(copied, amp - copied));
    copied = decode_reference_at(text, amp, decoded);
    from = copied;
    if (!decoded.empty()) sink(std::string_view(decoded));
  }
  if (copied < text.size()) sink(text.substr(copied));
}

}  // namespace kestrane
