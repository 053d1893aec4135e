/*
 * Reads and switches the process's LC_CTYPE, trying the fixed C.UTF-8 first and the user's own
 * locale second, and judges success by reading the codeset back.
 */
#include "backend/common/character_locale.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <string>

namespace kestrane {

bool character_locale_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

bool use_utf8_character_locale() {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) return character_locale_is_utf8();
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string returned here.
  const std::string before = current != nullptr ? current : "C";
  if (std::setlocale(LC_CTYPE, "") != nullptr && character_locale_is_utf8()) return true;
  std::setlocale(LC_CTYPE, before.c_str());
  return character_locale_is_utf8();
}

}  // namespace kestrane
