/*
 * Brings UTF-8 text into a composed normal form through utf8proc; nfc and nfkc differ just in the
 * option they pass to one helper.
 */
#include "backend/common/unicode_normalize.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "backend/common/utf8.h"

namespace kestrane {
namespace {

std::string normalize(std::string_view text, utf8proc_option_t form) {
  // utf8proc_map reports an error on invalid UTF-8, so bad bytes are replaced first.
  std::string input = sanitize_utf8(text);
  utf8proc_uint8_t* output = nullptr;
  // NUL bytes are ordinary characters here, so pass the length explicitly.
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(input.data()),
                   static_cast<utf8proc_ssize_t>(input.size()), &output,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | form));
  // Negative lengths are error codes; except for lack of memory, the repaired input is returned
  // unnormalised.
  if (length < 0) {
    if (length == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    return input;
  }
  // utf8proc allocates with malloc, so free must release it, even if the copy throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(output, &std::free);
  return std::string(reinterpret_cast<const char*>(output), static_cast<size_t>(length));
}

}  // namespace

std::string nfkc(std::string_view text) { return normalize(text, UTF8PROC_COMPAT); }

std::string nfc(std::string_view text) {
  return normalize(text, static_cast<utf8proc_option_t>(0));
}

}  // namespace kestrane
