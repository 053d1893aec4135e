#pragma once

// The process's character locale (LC_CTYPE). libcurl converts a non-ASCII host name to its
// ASCII form from the character locale's encoding, and in the C locale it cannot: every URL
// here is UTF-8, so a process that sends requests needs a UTF-8 LC_CTYPE. Only the character
// category is touched: numbers, dates and messages keep the C locale's rules.

namespace kestrane {

// Whether LC_CTYPE's encoding is UTF-8.
bool character_locale_is_utf8();

// Sets LC_CTYPE to C.UTF-8 (ASCII rules for single bytes, as in the C locale), else to the
// user's own locale when that is UTF-8; otherwise leaves it as it was. Returns
// character_locale_is_utf8(). Call before other threads start: setlocale is not thread-safe.
bool use_utf8_character_locale();

}  // namespace kestrane
