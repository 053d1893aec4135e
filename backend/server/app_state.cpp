#include "backend/server/app_state.h"

#include "backend/common/unicode.h"

namespace kestrane {
namespace {

std::string last_component(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name;
  for (const auto& part : p) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    name = text;
  }
  return name;
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string settled_controller(const std::string& value) {
  return value.empty() ? "pipeline62" : value;
}

}  // namespace

std::string infer_model_label(std::string_view model_path) {
  std::string name = to_lower(last_component(model_path));
  if (has(name, "e4b")) {
    if (has(name, "4bit") || has(name, "4-bit")) return "Gemma 4 E4B 4-bit";
    if (has(name, "8bit") || has(name, "8-bit")) return "Gemma 4 E4B 8-bit";
    return "Gemma 4 E4B";
  }
  if (has(name, "26b") && has(name, "a4b")) return "Gemma 4 26B A4B";
  if (has(name, "31b")) return "Gemma 4 31B";
  return "Gemma 4";
}

AppState::AppState(ServerOptions options, bool defer_warmup)
    : args(std::move(options)),
      chat_db(args.chat_db),
      engine(std::make_unique<GemmaEngine>(args, !defer_warmup)),
      search_limit(args.search_limit),
      auto_web(args.auto_web),
      search_controller(settled_controller(args.search_controller)),
      model_label(args.model_label.empty() ? infer_model_label(args.model) : args.model_label) {}

}  // namespace kestrane
