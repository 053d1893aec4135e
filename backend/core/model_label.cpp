/*
 * Turns a model path into a display name by searching its last real component for known size and
 * quantisation marks.
 */
#include "backend/core/model_label.h"

#include <filesystem>

#include "backend/common/text.h"
#include "backend/common/unicode.h"

namespace kestrane {

std::string model_path_name(std::string_view model_path) {
  std::filesystem::path path{std::string(model_path)};
  std::string name;
  // Iterating "models/x/" ends with an empty part, so the last part that counts is remembered
  // instead of taking the final one.
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    name = text;
  }
  return name;
}

std::optional<std::string> known_model_label(std::string_view model_path) {
  const std::string name = to_lower(model_path_name(model_path));
  if (contains(name, "e4b")) {
    // The quantisation is looked for first; a name with neither mark falls through to the plain
    // label.
    if (contains(name, "4bit") || contains(name, "4-bit")) return "Gemma 4 E4B 4-bit";
    if (contains(name, "8bit") || contains(name, "8-bit")) return "Gemma 4 E4B 8-bit";
    return "Gemma 4 E4B";
  }
  if (contains(name, "26b") && contains(name, "a4b")) return "Gemma 4 26B A4B";
  if (contains(name, "31b")) return "Gemma 4 31B";
  return std::nullopt;
}

}  // namespace kestrane
