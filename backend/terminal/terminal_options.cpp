#include "backend/terminal/terminal_options.h"

#include "backend/common/utf8.h"
#include "backend/core/assistant_instructions.h"

namespace kestrane {
namespace {

using Row = OptionRow<TerminalOptions>;
constexpr OptionKind TEXT = OptionKind::TEXT;
constexpr OptionKind INTEGER = OptionKind::INTEGER;
constexpr OptionKind REAL = OptionKind::REAL;
constexpr OptionKind FLAG = OptionKind::FLAG;

// Choices checked on the command line only; the environment's value becomes the default as
// it is.
OptionDefinition command_line_choices(OptionDefinition s, std::vector<std::string> choices) {
  s.choices = std::move(choices);
  s.environment_unchecked = true;
  return s;
}

template <class F, class C>
Row field(OptionDefinition s, F C::*member) {
  return option_field<TerminalOptions>(std::move(s), member);
}

// Declaration order is the order of the usage line and the help.
std::vector<Row> terminal_rows() {
  using O = TerminalOptions;
  return {
      field(with_metavar(option_definition("model", "", TEXT, "Local llama.cpp model directory"),
                         "MODEL"),
            &O::model),
      field(with_metavar(
                option_definition("chat-db", "", TEXT, "Local SQLite database for saved chats"),
                "CHAT_DB"),
            &O::chat_db),
      field(option_definition("model-label", "MODEL_LABEL", TEXT), &O::model_label),
      field(command_line_choices(
                option_definition("search-provider", "SEARCH_PROVIDER", TEXT,
                                  "Web search backend. DuckDuckGo uses no key; Brave needs "
                                  "BRAVE_SEARCH_API_KEY; SearXNG needs SEARXNG_URL."),
                {"duckduckgo", "brave", "searxng"}),
            &O::search_provider),
      field(option_definition("search-limit", "SEARCH_LIMIT", INTEGER,
                              "Number of web results to include"),
            &O::search_limit),
      field(option_definition(
                "auto-web", "AUTO_WEB", FLAG,
                "Automatically search for prompts that look time-sensitive or lookup-oriented"),
            &O::auto_web),
      field(shown(with_metavar(option_definition("system", "SYSTEM_PROMPT", TEXT), "SYSTEM"),
                  "the built-in one"),
            &O::system),
      field(option_definition("temperature", "TEMPERATURE", REAL), &O::temperature),
      field(option_definition("top-p", "TOP_P", REAL), &O::top_p),
      field(option_definition("top-k", "TOP_K", INTEGER), &O::top_k),
      field(option_definition("repetition-penalty", "REPETITION_PENALTY", REAL,
                              "Penalty above 1.0 discourages repeated tokens"),
            &O::repetition_penalty),
      field(option_definition("repetition-context-size", "REPETITION_CONTEXT_SIZE", INTEGER,
                              "Recent token window used by repetition penalty"),
            &O::repetition_context_size),
      field(option_definition("max-tokens", "MAX_TOKENS", INTEGER), &O::max_tokens),
      field(option_definition("prefill-step-size", "PREFILL_STEP_SIZE", INTEGER),
            &O::prefill_step_size),
      field(option_definition("enable-thinking", "ENABLE_THINKING", FLAG), &O::enable_thinking),
      field(empty_is_unset(option_definition("kv-bits", "KV_BITS", REAL)), &O::kv_bits),
      field(option_definition("kv-quant-scheme", "KV_QUANT_SCHEME", TEXT), &O::kv_quant_scheme),
      field(empty_is_unset(option_definition("draft-model", "DRAFT_MODEL", TEXT)), &O::draft_model),
      field(empty_is_unset(command_line_choices(option_definition("draft-kind", "DRAFT_KIND", TEXT),
                                                {"dflash", "eagle3", "mtp"})),
            &O::draft_kind),
      field(empty_is_unset(option_definition("draft-block-size", "DRAFT_BLOCK_SIZE", INTEGER)),
            &O::draft_block_size),
      field(option_definition("show-special-tokens", "SHOW_SPECIAL_TOKENS", FLAG),
            &O::show_special_tokens),
  };
}

}  // namespace

const OptionTable<TerminalOptions>& terminal_option_table() {
  static const OptionTable<TerminalOptions> table({TERMINAL_PROGRAM_NAME, TERMINAL_DESCRIPTION},
                                                  terminal_rows());
  return table;
}

TerminalOptions default_terminal_options(const std::filesystem::path& base_folder) {
  TerminalOptions options;
  options.model = (base_folder / "models" / "gemma-4-e4b-it-4bit").string();
  options.chat_db = (base_folder / "chats" / "gemma4_chats.sqlite").string();
  options.system = std::string(DEFAULT_SYSTEM_PROMPT);
  return options;
}

TerminalOptions parse_terminal_args(const std::vector<std::string>& args, const Environment& env,
                                    const std::filesystem::path& base_folder) {
  TerminalOptions options =
      terminal_option_table().parse(args, env, default_terminal_options(base_folder));
  // Texts reach the screen, the model and the status line: invalid bytes become U+FFFD.
  // Paths stay as given, since the file system takes any bytes.
  if (options.model_label) options.model_label = sanitize_utf8(*options.model_label);
  options.system = sanitize_utf8(options.system);
  options.search_provider = sanitize_utf8(options.search_provider);
  options.kv_quant_scheme = sanitize_utf8(options.kv_quant_scheme);
  if (options.draft_kind) options.draft_kind = sanitize_utf8(*options.draft_kind);
  return options;
}

}  // namespace kestrane
