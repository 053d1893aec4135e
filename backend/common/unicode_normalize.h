#pragma once

// Unicode normalisation forms (utf8proc), as Python's unicodedata.normalize gives them.

#include <string>
#include <string_view>

namespace kestrane {

// NFKC of the text; invalid UTF-8 is read as U+FFFD first. Never throws except
// std::bad_alloc.
std::string nfkc(std::string_view text);
// NFC (canonical composition), the form in which canonically equivalent texts compare
// equal byte for byte. Same input handling as nfkc.
std::string nfc(std::string_view text);

}  // namespace kestrane
