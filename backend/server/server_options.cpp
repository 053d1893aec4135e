/*
 * Defines the backend's settings as one table of rows, and derives parsing, usage line, help,
 * documentation table and refusal text from it, so that these agree. Each row ties an option name,
 * an environment variable or both to a member of the options struct, or to no member when other
 * code reads the value. Parsing starts from defaults built for the real runtime root. Help and
 * documentation use a fixed placeholder root instead, which keeps their text the same on every
 * machine.
 */
#include "backend/server/server_options.h"

namespace kestrane {
namespace {

using Row = OptionRow<ServerOptions>;
constexpr OptionKind TEXT = OptionKind::TEXT;
constexpr OptionKind INTEGER = OptionKind::INTEGER;
constexpr OptionKind REAL = OptionKind::REAL;
constexpr OptionKind FLAG = OptionKind::FLAG;
constexpr OptionKind NEGATED_FLAG = OptionKind::NEGATED_FLAG;

// Under the runtime root.
constexpr const char* DEFAULT_MODEL_FOLDER = "models/gemma-4-e4b-it-4bit";
constexpr const char* DEFAULT_CHAT_DB = "chats/gemma4_chats.sqlite";

// C is deduced apart from ServerOptions because a pointer to an inherited member has the base's
// type: &O::model names a member of a base struct. Naming ServerOptions explicitly gives every row
// the same type, so they fit in one vector.
template <class F, class C>
Row field(OptionDefinition s, F C::*member) {
  return option_field<ServerOptions>(std::move(s), member);
}

// Copies the shared list into the vector that the row's choices take, so a controller added there
// is accepted here too.
std::vector<std::string> search_controllers() {
  return {SEARCH_CONTROLLERS.begin(), SEARCH_CONTROLLERS.end()};
}

// Declaration order is the order of the usage line, the help and docs/configuration.md. The
// model's rows are the ones the terminal client takes too.
std::vector<Row> server_rows() {
  using O = ServerOptions;
  // An empty option name makes a row environment only, and an empty variable name makes it command
  // line only, as for the two desktop stdin flags. The port's bounds include both ends: 0 and
  // 65535 pass, 65536 is refused. A row wrapped in shown() gives its default in words, since the
  // model label's own default is an empty string and the system prompt's depends on the caller.
  std::vector<Row> rows = {
      field(option_definition("host", "HOST", TEXT, "address the server binds"), &O::host),
      field(bounded(option_definition("port", "PORT", INTEGER,
                                      "port the server binds (0: any free port)"),
                    0, 65535),
            &O::port),
      field(hidden(option_definition("desktop-token-stdin", "", FLAG, "")),
            &O::desktop_token_stdin),
      field(hidden(option_definition("desktop-parent-stdin", "", FLAG, "")),
            &O::desktop_parent_stdin),
      field(hidden(option_definition("probe-packaged-child-process-guard", "", FLAG, "")),
            &O::probe_packaged_child_process_guard),
      field(option_definition(
                "open", "OPEN_BROWSER", FLAG,
                "open the chat page in the browser once the server runs; from a runtime "
                "folder without `.git`, such as run.sh's, the backend starts no "
                "programs and says to open the address instead"),
            &O::open),
      field(option_definition("model", "MODEL", TEXT,
                              "folder holding the Gemma 4 `.gguf` (or the `.gguf` itself)"),
            &O::model),
      field(option_definition("chat-db", "CHAT_DB", TEXT, "chat database file"), &O::chat_db),
      field(shown(option_definition("model-label", "MODEL_LABEL", TEXT, "name shown for the model"),
                  "worked out from the model folder's name"),
            &O::model_label),
      field(with_choices(option_definition("search-provider", "SEARCH_PROVIDER", TEXT,
                                           "web search provider"),
                         web_search_provider_choices()),
            &O::search_provider),
      field(option_definition("search-limit", "SEARCH_LIMIT", INTEGER, "results per search"),
            &O::search_limit),
      field(option_definition("auto-web", "AUTO_WEB", FLAG,
                              "answer from the web when the model's router asks for it"),
            &O::auto_web),
      field(with_choices(
                option_definition("search-controller", "SEARCH_CONTROLLER", TEXT,
                                  "web-search orchestration path (pipeline62 remains available as "
                                  "the rollback lane)"),
                search_controllers()),
            &O::search_controller),
      field(shown(with_metavar(option_definition("system", "SYSTEM_PROMPT", TEXT, "system prompt"),
                               "SYSTEM"),
                  "the built-in one"),
            &O::system),
  };
  // Appended at this point, not at the end, because position in the vector decides where these
  // rows appear in the help.
  append_option_rows(rows, session_option_rows());
  // The negated row has opposite senses for its two sources: WARM_MODEL switched on sets
  // warm_model to true, while --no-warm-model sets it to false. Rows made with option_reading name
  // no member, so their values must be taken from the environment by the code that uses them.
  rows.insert(
      rows.end(),
      {
          field(option_definition(
                    "no-warm-model", "WARM_MODEL", NEGATED_FLAG,
                    "load the model at start rather than on the first request (the option turns "
                    "it off)"),
                &O::warm_model),
          // Environment only.
          field(option_definition("", "BRAVE_SEARCH_API_KEY", TEXT,
                                  "Brave Search subscription key (never logged)"),
                &O::brave_search_api_key),
          field(option_definition("", "SEARXNG_URL", TEXT, "base address of a SearXNG instance"),
                &O::searxng_url),
          // Read by the process settings at start-up.
          option_reading<ServerOptions>(
              shown(option_definition("", "SEARCH_TRACE_DIR", TEXT, "folder for web-search traces"),
                    "runtime/search-traces")),
      });
  // These rows fill the ModelRuntimeOptions part of the struct, and come after the server's own
  // visible rows.
  append_option_rows(rows, model_runtime_option_rows());
  rows.insert(
      rows.end(),
      {
          // Tuning of the process settings, left out of the help.
          option_reading<ServerOptions>(
              hidden(option_definition("", "IMAGE_SEARCH_CRITICAL_PATH_BUDGET_SECONDS", REAL, ""))),
          option_reading<ServerOptions>(
              hidden(option_definition("", "ANSWER_CONTINUATION_MAX_ROUNDS", INTEGER, ""))),
          option_reading<ServerOptions>(
              hidden(option_definition("", "JUDGMENT_MAX_TOKENS", INTEGER, ""))),
          field(hidden(option_definition("", "KESTRANE_START_NOTE", TEXT, "")), &O::start_note),
      });
  return rows;
}

// How the help and docs/configuration.md show the defaults that depend on where the backend runs.
OptionContext shown_context() { return {"runtime", ""}; }

}  // namespace

// Built on the first call and kept until the process ends, so callers may hold the reference.
// Initialisation of a local static is thread-safe, so simultaneous first calls still build one
// table.
const OptionTable<ServerOptions>& server_option_table() {
  static const OptionTable<ServerOptions> table({SERVER_PROGRAM_NAME, SERVER_DESCRIPTION},
                                                server_rows());
  return table;
}

// Sets just the three values that depend on the context; the rest keep their member initialisers.
// With the root "runtime", the chat database becomes "runtime/chats/gemma4_chats.sqlite".
ServerOptions default_server_options(const OptionContext& context) {
  ServerOptions options;
  options.model = (context.root / DEFAULT_MODEL_FOLDER).string();
  options.chat_db = (context.root / DEFAULT_CHAT_DB).string();
  options.system = context.default_system_prompt;
  return options;
}

// The defaults go in as the starting values, so a setting given by neither source keeps its
// default. A refused value leaves as the table's OptionError, untouched by the handler here, which
// deals with help requests only.
ServerOptions parse_args(const std::vector<std::string>& args, const Environment& env,
                         const OptionContext& context) {
  try {
    return server_option_table().parse(args, env, default_server_options(context));
  } catch (OptionHelpRequested& help) {
    // The help shows the defaults as docs/configuration.md does, not this machine's paths.
    help.text = options_help_text();
    // Rethrows the same exception object. The handler catches by non-const reference for this
    // reason: with a copy, the text replaced above would be lost and the caller would print this
    // machine's paths.
    throw;
  }
}

std::string options_usage_line() { return server_option_table().usage_line(); }

// The placeholder context has an empty system prompt, which does not show because that row words
// its default itself.
std::string options_help_text() {
  return server_option_table().help_text(default_server_options(shown_context()));
}

// Takes the same defaults as the help text; changing the context for one alone would make the two
// disagree.
std::string options_markdown_table() {
  return server_option_table().markdown_table(default_server_options(shown_context()));
}

// Needs no defaults, so it also works when parsing failed and no options exist.
std::string options_refusal_text(const std::string& message) {
  return server_option_table().refusal_text(message);
}

}  // namespace kestrane
