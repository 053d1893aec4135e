/*
 * Cuts long texts to a limit in code points; the string_view overload does the work and the others
 * only bring their argument into that form.
 */
#include "backend/common/clip.h"

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"

namespace kestrane {

std::string clip_trace_text(std::string_view text, size_t limit) {
  size_t length = cp_length(text);
  if (length <= limit) return std::string(text);
  // The count is of what lies beyond the limit, not of the white space trimmed too.
  std::string out = rstrip(cp_prefix(text, limit));
  // With 4100 code points and a limit of 4000 this says 100.
  out += " ... [truncated ";
  out += std::to_string(length - limit);
  out += " chars]";
  return out;
}

std::string clip_trace_text(const Json& value, size_t limit) {
  if (value.is_string()) return clip_trace_text(value.get_ref<const std::string&>(), limit);
  return clip_trace_text(std::string_view(text_of(value)), limit);
}

std::string clip_trace_text(const std::string& text, size_t limit) {
  return clip_trace_text(std::string_view(text), limit);
}

std::string clip_trace_text(const char* text, size_t limit) {
  // Null reads as empty text, since a string_view cannot be built from a null pointer.
  return clip_trace_text(std::string_view(text ? text : ""), limit);
}

}  // namespace kestrane
