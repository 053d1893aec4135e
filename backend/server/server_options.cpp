#include "backend/server/server_options.h"

#include <getopt.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "backend/common/text.h"

namespace kestrane {
namespace {

enum class Kind { TEXT, INTEGER, REAL, FLAG_TRUE, FLAG_FALSE };

struct OptionDefinition {
  OptionDefinition(const char* name, Kind kind, std::vector<std::string> choices = {},
                   bool hidden = false, const char* help = nullptr, const char* metavar = nullptr)
      : name(name),
        kind(kind),
        choices(std::move(choices)),
        hidden(hidden),
        help(help),
        metavar(metavar) {}
  const char* name;  // without the leading "--"
  Kind kind;
  std::vector<std::string> choices;
  bool hidden;
  const char* help;
  const char* metavar;
};

// Declaration order is the order of the help text and of the environment defaults.
const std::vector<OptionDefinition>& option_definitions() {
  static const std::vector<OptionDefinition> definitions = {
      {"host", Kind::TEXT, {}, false, nullptr, "HOST"},
      {"port", Kind::INTEGER, {}, false, nullptr, "PORT"},
      {"desktop-token-stdin", Kind::FLAG_TRUE, {}, true},
      {"desktop-parent-stdin", Kind::FLAG_TRUE, {}, true},
      {"probe-packaged-child-process-guard", Kind::FLAG_TRUE, {}, true},
      {"open", Kind::FLAG_TRUE},
      {"model", Kind::TEXT, {}, false, nullptr, "MODEL"},
      {"chat-db", Kind::TEXT, {}, false, nullptr, "CHAT_DB"},
      {"model-label", Kind::TEXT, {}, false, nullptr, "MODEL_LABEL"},
      {"search-provider", Kind::TEXT, {"duckduckgo", "brave", "searxng"}},
      {"search-limit", Kind::INTEGER, {}, false, nullptr, "SEARCH_LIMIT"},
      {"auto-web", Kind::FLAG_TRUE},
      {"search-controller", Kind::TEXT,
       std::vector<std::string>(SEARCH_CONTROLLERS.begin(), SEARCH_CONTROLLERS.end()), false,
       "web-search orchestration path (pipeline62 remains available as the rollback lane)"},
      {"system", Kind::TEXT, {}, false, nullptr, "SYSTEM"},
      {"temperature", Kind::REAL, {}, false, nullptr, "TEMPERATURE"},
      {"top-p", Kind::REAL, {}, false, nullptr, "TOP_P"},
      {"top-k", Kind::INTEGER, {}, false, nullptr, "TOP_K"},
      {"repetition-penalty", Kind::REAL, {}, false, nullptr, "REPETITION_PENALTY"},
      {"repetition-context-size", Kind::INTEGER, {}, false, nullptr, "REPETITION_CONTEXT_SIZE"},
      {"max-tokens", Kind::INTEGER, {}, false, nullptr, "MAX_TOKENS"},
      {"prefill-step-size", Kind::INTEGER, {}, false, nullptr, "PREFILL_STEP_SIZE"},
      {"enable-thinking", Kind::FLAG_TRUE},
      {"kv-bits", Kind::REAL, {}, false, nullptr, "KV_BITS"},
      {"kv-quant-scheme", Kind::TEXT, {}, false, nullptr, "KV_QUANT_SCHEME"},
      {"draft-model", Kind::TEXT, {}, false, nullptr, "DRAFT_MODEL"},
      {"draft-kind", Kind::TEXT, {"dflash", "eagle3", "mtp"}},
      {"draft-block-size", Kind::INTEGER, {}, false, nullptr, "DRAFT_BLOCK_SIZE"},
      {"show-special-tokens", Kind::FLAG_TRUE},
      {"no-warm-model", Kind::FLAG_FALSE},
  };
  return definitions;
}

std::string choices_text(const std::vector<std::string>& choices, bool quoted) {
  std::vector<std::string> parts;
  for (const auto& c : choices) parts.push_back(quoted ? "'" + c + "'" : c);
  return join(parts, quoted ? ", " : ",");
}

std::string metavar_of(const OptionDefinition& option_def) {
  if (!option_def.choices.empty()) return "{" + choices_text(option_def.choices, false) + "}";
  return option_def.metavar ? option_def.metavar : "";
}

std::optional<std::string> env_value(const Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

long long env_integer(const Environment& env, const char* name, const char* fallback) {
  std::string text = env_value(env, name).value_or(fallback);
  auto value = parse_int(text);
  if (!value) {
    throw OptionEnvironmentError(std::string(name) +
                                 ": invalid literal for int() with base 10: " + py_str_repr(text));
  }
  return *value;
}

double env_real(const Environment& env, const char* name, const char* fallback) {
  std::string text = env_value(env, name).value_or(fallback);
  auto value = parse_float(text);
  if (!value) {
    throw OptionEnvironmentError(std::string(name) +
                                 ": could not convert string to float: " + py_str_repr(text));
  }
  return *value;
}

std::string env_text(const Environment& env, const char* name, const std::string& fallback) {
  return env_value(env, name).value_or(fallback);
}

// Unset or empty: none.
std::optional<std::string> env_optional_text(const Environment& env, const char* name) {
  auto value = env_value(env, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

ServerOptions environment_defaults(const Environment& env, const OptionContext& context) {
  ServerOptions o;
  o.host = env_text(env, "HOST", "127.0.0.1");
  o.port = env_integer(env, "PORT", "8765");
  o.open = env_text(env, "OPEN_BROWSER", "1") == "1";
  o.model = env_text(env, "MODEL", (context.root / "models/gemma-4-e4b-it-4bit").string());
  o.chat_db = env_text(env, "CHAT_DB", (context.root / "chats/gemma4_chats.sqlite").string());
  o.model_label = env_text(env, "MODEL_LABEL", "");
  o.search_provider = env_text(env, "SEARCH_PROVIDER", "duckduckgo");
  o.search_limit = env_integer(env, "SEARCH_LIMIT", "8");
  o.auto_web = env_text(env, "AUTO_WEB", "0") == "1";
  o.search_controller = env_text(env, "SEARCH_CONTROLLER", "serviceable_v1");
  o.system = env_text(env, "SYSTEM_PROMPT", context.default_system_prompt);
  o.temperature = env_real(env, "TEMPERATURE", "1.0");
  o.top_p = env_real(env, "TOP_P", "0.95");
  o.top_k = env_integer(env, "TOP_K", "64");
  o.repetition_penalty = env_real(env, "REPETITION_PENALTY", "1.05");
  o.repetition_context_size = env_integer(env, "REPETITION_CONTEXT_SIZE", "80");
  o.max_tokens = env_integer(env, "MAX_TOKENS", std::to_string(DEFAULT_MAX_TOKENS).c_str());
  o.prefill_step_size = env_integer(env, "PREFILL_STEP_SIZE", "512");
  o.enable_thinking = env_text(env, "ENABLE_THINKING", "0") == "1";
  if (env_optional_text(env, "KV_BITS")) o.kv_bits = env_real(env, "KV_BITS", "");
  o.kv_quant_scheme = env_text(env, "KV_QUANT_SCHEME", "turboquant");
  o.draft_model = env_optional_text(env, "DRAFT_MODEL");
  o.draft_kind = env_optional_text(env, "DRAFT_KIND");
  if (env_optional_text(env, "DRAFT_BLOCK_SIZE")) {
    o.draft_block_size = env_integer(env, "DRAFT_BLOCK_SIZE", "");
  }
  o.show_special_tokens = env_text(env, "SHOW_SPECIAL_TOKENS", "0") == "1";
  o.warm_model = env_text(env, "WARM_MODEL", "1") != "0";
  return o;
}

std::vector<std::string> prefix_matches(const std::string& name) {
  std::vector<std::string> found;
  for (const auto& option_def : option_definitions()) {
    std::string full = option_def.name;
    if (full == name) return {full};
    if (full.rfind(name, 0) == 0) found.push_back(full);
  }
  return found;
}

// The parser's own message for an argument getopt refused.
std::string refusal_message(const std::string& arg) {
  if (arg.rfind("--", 0) != 0 || arg == "--") return "unrecognized arguments: " + arg;
  std::string body = arg.substr(2);
  size_t eq = body.find('=');
  std::string name = body.substr(0, eq);
  auto matches = prefix_matches(name);
  if (matches.size() > 1) {
    std::vector<std::string> dashed;
    for (auto& m : matches) dashed.push_back("--" + m);
    return "ambiguous option: --" + name + " could match " + join(dashed, ", ");
  }
  if (matches.size() == 1 && eq != std::string::npos) {
    return "argument --" + matches.front() + ": ignored explicit argument " +
           py_str_repr(body.substr(eq + 1));
  }
  return "unrecognized arguments: " + arg;
}

void apply_value(ServerOptions& o, const OptionDefinition& option_def, const std::string& raw) {
  std::string option = std::string("--") + option_def.name;
  if (!option_def.choices.empty() && std::find(option_def.choices.begin(), option_def.choices.end(),
                                               raw) == option_def.choices.end()) {
    throw OptionUsageError("argument " + option + ": invalid choice: " + py_str_repr(raw) +
                           " (choose from " + choices_text(option_def.choices, true) + ")");
  }
  long long integer = 0;
  double real = 0.0;
  if (option_def.kind == Kind::INTEGER) {
    auto v = parse_int(raw);
    if (!v)
      throw OptionUsageError("argument " + option + ": invalid int value: " + py_str_repr(raw));
    integer = *v;
  } else if (option_def.kind == Kind::REAL) {
    auto v = parse_float(raw);
    if (!v) {
      throw OptionUsageError("argument " + option + ": invalid float value: " + py_str_repr(raw));
    }
    real = *v;
  }
  const std::string name = option_def.name;
  if (name == "host")
    o.host = raw;
  else if (name == "port")
    o.port = integer;
  else if (name == "model")
    o.model = raw;
  else if (name == "chat-db")
    o.chat_db = raw;
  else if (name == "model-label")
    o.model_label = raw;
  else if (name == "search-provider")
    o.search_provider = raw;
  else if (name == "search-limit")
    o.search_limit = integer;
  else if (name == "search-controller")
    o.search_controller = raw;
  else if (name == "system")
    o.system = raw;
  else if (name == "temperature")
    o.temperature = real;
  else if (name == "top-p")
    o.top_p = real;
  else if (name == "top-k")
    o.top_k = integer;
  else if (name == "repetition-penalty")
    o.repetition_penalty = real;
  else if (name == "repetition-context-size")
    o.repetition_context_size = integer;
  else if (name == "max-tokens")
    o.max_tokens = integer;
  else if (name == "prefill-step-size")
    o.prefill_step_size = integer;
  else if (name == "kv-bits")
    o.kv_bits = real;
  else if (name == "kv-quant-scheme")
    o.kv_quant_scheme = raw;
  else if (name == "draft-model")
    o.draft_model = raw;
  else if (name == "draft-kind")
    o.draft_kind = raw;
  else if (name == "draft-block-size")
    o.draft_block_size = integer;
}

void apply_flag(ServerOptions& o, const OptionDefinition& option_def) {
  const std::string name = option_def.name;
  if (name == "desktop-token-stdin")
    o.desktop_token_stdin = true;
  else if (name == "desktop-parent-stdin")
    o.desktop_parent_stdin = true;
  else if (name == "probe-packaged-child-process-guard")
    o.probe_packaged_child_process_guard = true;
  else if (name == "open")
    o.open = true;
  else if (name == "auto-web")
    o.auto_web = true;
  else if (name == "enable-thinking")
    o.enable_thinking = true;
  else if (name == "show-special-tokens")
    o.show_special_tokens = true;
  else if (name == "no-warm-model")
    o.warm_model = false;
}

// getopt keeps global state; one parse at a time.
std::mutex getopt_mutex;

}  // namespace

std::string options_usage_line() {
  std::string usage = std::string("usage: ") + SERVER_PROGRAM_NAME + " [-h]";
  for (const auto& option_def : option_definitions()) {
    if (option_def.hidden) continue;
    std::string item = std::string("--") + option_def.name;
    if (option_def.kind != Kind::FLAG_TRUE && option_def.kind != Kind::FLAG_FALSE)
      item += " " + metavar_of(option_def);
    usage += " [" + item + "]";
  }
  return usage;
}

std::string options_help_text() {
  std::string text = options_usage_line() + "\n\n" + SERVER_DESCRIPTION + "\n\noptions:\n";
  auto line = [&](const std::string& invocation, const char* help) {
    std::string row = "  " + invocation;
    if (help) {
      if (row.size() <= 22) {
        row += std::string(24 - row.size(), ' ') + help;
      } else {
        row += "\n" + std::string(24, ' ') + help;
      }
    }
    text += row + "\n";
  };
  line("-h, --help", "show this help message and exit");
  for (const auto& option_def : option_definitions()) {
    if (option_def.hidden) continue;
    std::string invocation = std::string("--") + option_def.name;
    if (option_def.kind != Kind::FLAG_TRUE && option_def.kind != Kind::FLAG_FALSE) {
      invocation += " " + metavar_of(option_def);
    }
    line(invocation, option_def.help);
  }
  return text;
}

ServerOptions parse_args(const std::vector<std::string>& args, const Environment& env,
                         const OptionContext& context) {
  ServerOptions options = environment_defaults(env, context);

  const auto& definitions = option_definitions();
  std::vector<option> longopts;
  for (size_t i = 0; i < definitions.size(); ++i) {
    bool takes_value =
        definitions[i].kind != Kind::FLAG_TRUE && definitions[i].kind != Kind::FLAG_FALSE;
    // Distinct values keep getopt from merging look-alike candidates of an abbreviation.
    longopts.push_back({definitions[i].name, takes_value ? required_argument : no_argument, nullptr,
                        static_cast<int>(1000 + i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> storage;
  storage.push_back(SERVER_PROGRAM_NAME);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());

  std::lock_guard<std::mutex> lock(getopt_mutex);
  optind = 0;  // full re-initialisation in glibc
  opterr = 0;
  for (;;) {
    int code = getopt_long(argc, argv.data(), ":h", longopts.data(), nullptr);
    if (code == -1) break;
    if (code == 'h') throw OptionHelpRequested{options_help_text()};
    std::string offending = optind > 0 && argv[optind - 1] ? argv[optind - 1] : "";
    if (optopt != 0 && optopt < 1000 && offending.rfind("--", 0) != 0) {
      offending = std::string("-") + static_cast<char>(optopt);
    }
    if (code == ':') {
      std::string name = offending.rfind("--", 0) == 0 ? offending.substr(2) : offending;
      auto matches = prefix_matches(name.substr(0, name.find('=')));
      std::string shown = matches.size() == 1 ? "--" + matches.front() : offending;
      throw OptionUsageError("argument " + shown + ": expected one argument");
    }
    if (code == '?') throw OptionUsageError(refusal_message(offending));
    const OptionDefinition& option_def = definitions[static_cast<size_t>(code - 1000)];
    if (option_def.kind == Kind::FLAG_TRUE || option_def.kind == Kind::FLAG_FALSE) {
      apply_flag(options, option_def);
    } else {
      apply_value(options, option_def, optarg ? optarg : "");
    }
  }
  if (optind < argc) {
    std::vector<std::string> rest(argv.begin() + optind, argv.begin() + argc);
    throw OptionUsageError("unrecognized arguments: " + join(rest, " "));
  }
  return options;
}

}  // namespace kestrane
