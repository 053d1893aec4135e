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

template <class F, class C>
Row field(OptionDefinition s, F C::*member) {
  return option_field<ServerOptions>(std::move(s), member);
}

std::vector<std::string> search_controllers() {
  return {SEARCH_CONTROLLERS.begin(), SEARCH_CONTROLLERS.end()};
}

// Declaration order is the order of the usage line, the help and docs/configuration.md.
std::vector<Row> server_rows() {
  using O = ServerOptions;
  return {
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
                         {"duckduckgo", "brave", "searxng"}),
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
      field(bounded(option_definition("temperature", "TEMPERATURE", REAL,
                                      "sampling temperature (0: greedy)"),
                    0),
            &O::temperature),
      field(bounded(
                option_definition("top-p", "TOP_P", REAL,
                                  "sample from the likeliest tokens that make up this share of the "
                                  "probability"),
                0, 1, true),
            &O::top_p),
      field(bounded(option_definition("top-k", "TOP_K", INTEGER,
                                      "sample from this many likeliest tokens (0: all)"),
                    0),
            &O::top_k),
      field(bounded(option_definition("repetition-penalty", "REPETITION_PENALTY", REAL,
                                      "penalty on repeating recent tokens (1: none)"),
                    0, {}, true),
            &O::repetition_penalty),
      field(bounded(option_definition("repetition-context-size", "REPETITION_CONTEXT_SIZE", INTEGER,
                                      "recent tokens the repetition penalty looks at"),
                    0),
            &O::repetition_context_size),
      field(bounded(option_definition("max-tokens", "MAX_TOKENS", INTEGER,
                                      "tokens per answer (before continuation rounds)"),
                    1),
            &O::max_tokens),
      field(bounded(option_definition("prefill-step-size", "PREFILL_STEP_SIZE", INTEGER,
                                      "prompt tokens decoded per step"),
                    1),
            &O::prefill_step_size),
      field(option_definition("enable-thinking", "ENABLE_THINKING", FLAG,
                              "let the model think before answering (hidden)"),
            &O::enable_thinking),
      field(shown(empty_is_unset(
                      with_choices(option_definition("kv-bits", "KV_BITS", REAL,
                                                     "quantised KV cache: 8 (q8_0) or 4 (q4_0)"),
                                   {"4", "8"})),
                  "full precision"),
            &O::kv_bits),
      field(option_definition(
                "kv-quant-scheme", "KV_QUANT_SCHEME", TEXT,
                "name of the KV quantisation scheme; llama.cpp always uses block quantisation"),
            &O::kv_quant_scheme),
      field(shown(empty_is_unset(
                      option_definition("draft-model", "DRAFT_MODEL", TEXT,
                                        "Gemma 4 assistant drafter (`gemma4-assistant` GGUF) for "
                                        "speculative decoding")),
                  "none"),
            &O::draft_model),
      field(shown(empty_is_unset(with_choices(
                      option_definition("draft-kind", "DRAFT_KIND", TEXT,
                                        "kind of drafter; only `mtp` works with llama.cpp"),
                      {"dflash", "eagle3", "mtp"})),
                  "worked out from the drafter"),
            &O::draft_kind),
      field(shown(empty_is_unset(
                      bounded(option_definition("draft-block-size", "DRAFT_BLOCK_SIZE", INTEGER,
                                                "tokens the drafter proposes per step"),
                              1)),
                  "the runtime's own"),
            &O::draft_block_size),
      field(option_definition("show-special-tokens", "SHOW_SPECIAL_TOKENS", FLAG,
                              "show the model's control tokens in answers"),
            &O::show_special_tokens),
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
      field(bounded(option_definition("", "MODEL_CONTEXT_SIZE", INTEGER,
                                      "llama.cpp context size in tokens (capped at the model's)"),
                    1, 1'000'000'000),
            &O::model_context_size),
      field(shown(bounded(
                      option_definition("", "MODEL_THREADS", INTEGER, "CPU threads for the model"),
                      1, 1'000'000'000),
                  "physical cores"),
            &O::model_threads),
      field(with_choices(
                option_definition("", "MODEL_SWA_FULL", INTEGER,
                                  "keep a full-size sliding-window cache, so every turn can reuse "
                                  "its prompt prefix"),
                {"0", "1"}),
            &O::model_swa_full),
      // Tuning of the process settings, left out of the help.
      option_reading<ServerOptions>(
          hidden(option_definition("", "IMAGE_SEARCH_CRITICAL_PATH_BUDGET_SECONDS", REAL, ""))),
      option_reading<ServerOptions>(
          hidden(option_definition("", "ANSWER_CONTINUATION_MAX_ROUNDS", INTEGER, ""))),
      option_reading<ServerOptions>(
          hidden(option_definition("", "JUDGMENT_MAX_TOKENS", INTEGER, ""))),
      field(hidden(option_definition("", "KESTRANE_START_NOTE", TEXT, "")), &O::start_note),
  };
}

// How the help and docs/configuration.md show the defaults that depend on where the backend runs.
OptionContext shown_context() { return {"runtime", ""}; }

}  // namespace

const OptionTable<ServerOptions>& server_option_table() {
  static const OptionTable<ServerOptions> table({SERVER_PROGRAM_NAME, SERVER_DESCRIPTION},
                                                server_rows());
  return table;
}

ServerOptions default_server_options(const OptionContext& context) {
  ServerOptions options;
  options.model = (context.root / DEFAULT_MODEL_FOLDER).string();
  options.chat_db = (context.root / DEFAULT_CHAT_DB).string();
  options.system = context.default_system_prompt;
  return options;
}

ServerOptions parse_args(const std::vector<std::string>& args, const Environment& env,
                         const OptionContext& context) {
  try {
    return server_option_table().parse(args, env, default_server_options(context));
  } catch (OptionHelpRequested& help) {
    // The help shows the defaults as docs/configuration.md does, not this machine's paths.
    help.text = options_help_text();
    throw;
  }
}

std::string options_usage_line() { return server_option_table().usage_line(); }

std::string options_help_text() {
  return server_option_table().help_text(default_server_options(shown_context()));
}

std::string options_markdown_table() {
  return server_option_table().markdown_table(default_server_options(shown_context()));
}

std::string options_refusal_text(const std::string& message) {
  return server_option_table().refusal_text(message);
}

}  // namespace kestrane
