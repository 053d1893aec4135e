/*
 * Turns the command line and the environment into one TerminalOptions value. A single table of
 * rows ties each option to the member it fills, and the same table serves parsing and the refusal
 * text. Parsing starts from defaults built under a base folder, lets the table apply the
 * environment and the arguments over them, and last replaces invalid bytes in the text settings.
 * Errors and help requests leave as exceptions, so a caller that gets a value back has a complete
 * one.
 */
#include "backend/terminal/terminal_options.h"

#include "backend/common/utf8.h"
#include "backend/core/assistant_instructions.h"

namespace kestrane {
namespace {

using Row = OptionRow<TerminalOptions>;
constexpr OptionKind TEXT = OptionKind::TEXT;
constexpr OptionKind INTEGER = OptionKind::INTEGER;
constexpr OptionKind FLAG = OptionKind::FLAG;

// C is deduced apart from TerminalOptions because a pointer to an inherited member, such as
// &O::model, has the base class's type; the settings type is therefore named explicitly.
template <class F, class C>
Row field(OptionDefinition s, F C::*member) {
  return option_field<TerminalOptions>(std::move(s), member);
}

// Declaration order is the order of the usage line and the help; the model's rows are the
// backend's.
std::vector<Row> terminal_rows() {
  using O = TerminalOptions;
  std::vector<Row> rows = {
      field(with_metavar(option_definition("model", "", TEXT, "Local llama.cpp model directory"),
                         "MODEL"),
            &O::model),
      field(with_metavar(
                option_definition("chat-db", "", TEXT, "Local SQLite database for saved chats"),
                "CHAT_DB"),
            &O::chat_db),
      field(option_definition("model-label", "MODEL_LABEL", TEXT), &O::model_label),
      field(
          with_choices(option_definition("search-provider", "SEARCH_PROVIDER", TEXT,
                                         "Web search backend. DuckDuckGo uses no key; Brave "
                                         "needs BRAVE_SEARCH_API_KEY; SearXNG needs SEARXNG_URL."),
                       web_search_provider_choices()),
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
  };
  append_option_rows(rows, session_option_rows());
  // Environment only.
  append_option_rows(rows, model_runtime_option_rows());
  return rows;
}

}  // namespace

const OptionTable<TerminalOptions>& terminal_option_table() {
  // Built on the first call and shared from then on; the language makes that first construction
  // thread-safe.
  static const OptionTable<TerminalOptions> table({TERMINAL_PROGRAM_NAME, TERMINAL_DESCRIPTION},
                                                  terminal_rows());
  return table;
}

TerminalOptions default_terminal_options(const std::filesystem::path& base_folder) {
  TerminalOptions options;
  // With a base folder of /opt/k this gives /opt/k/models/gemma-4-e4b-it-4bit. Nothing is checked
  // or created here.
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
  // An absent value stays absent instead of becoming an empty text.
  if (options.draft_kind) options.draft_kind = sanitize_utf8(*options.draft_kind);
  return options;
}

}  // namespace kestrane
