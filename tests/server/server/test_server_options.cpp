/*
 * Checks how command-line arguments and environment variables become server options, and how each
 * bad value is refused. Environment values are converted and checked first, then arguments are
 * applied over them, so a bad variable is reported even when an argument would override it.
 * Refusals and the help request both leave the parser as exceptions, which the tests catch to
 * compare texts. The help, the usage line and the table in the documentation are held against the
 * texts the program produces, and the process settings read from the environment are covered last.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/common/text.h"
#include "backend/server/server_options.h"
#include "backend/server/server_settings.h"

namespace kestrane {
namespace {

// Holds the root folder, under which the default model and chat database paths are built, and the
// default system prompt. Fixed values keep the expected defaults independent of where the tests
// run.
const OptionContext CONTEXT{"/opt/kestrane", "DEFAULT PROMPT"};

// The environment is passed in and is empty by default, so variables set on the machine running
// the tests cannot change a result.
ServerOptions parse(std::vector<std::string> args, Environment env = {}) {
  return parse_args(args, env, CONTEXT);
}

// The message of the refusal, or "" when the options were accepted.
std::string refusal(std::vector<std::string> args, Environment env = {}) {
  // Both arguments were taken by value and are not used again, so they can be moved on. Only an
  // OptionError becomes text here.
  try {
    parse(std::move(args), std::move(env));
  } catch (const OptionError& error) {
    return error.what();
  }
  return "";
}

TEST(ServerOptions, DefaultsWithAnEmptyEnvironment) {
  ServerOptions o = parse({});
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 8765);
  EXPECT_TRUE(o.open);
  EXPECT_EQ(o.model, "/opt/kestrane/models/gemma-4-e4b-it-4bit");
  EXPECT_EQ(o.chat_db, "/opt/kestrane/chats/gemma4_chats.sqlite");
  // Left empty by the parser on purpose of later settling: AppState fills it in from the folder
  // name of the model.
  EXPECT_EQ(o.model_label, "");
  EXPECT_EQ(o.search_provider, "duckduckgo");
  EXPECT_EQ(o.search_limit, 8);
  EXPECT_FALSE(o.auto_web);
  EXPECT_EQ(o.search_controller, "serviceable_v1");
  EXPECT_EQ(o.system, "DEFAULT PROMPT");
  EXPECT_DOUBLE_EQ(o.temperature, 1.0);
  EXPECT_DOUBLE_EQ(o.top_p, 0.95);
  EXPECT_EQ(o.top_k, 64);
  EXPECT_DOUBLE_EQ(o.repetition_penalty, 1.05);
  EXPECT_EQ(o.repetition_context_size, 80);
  EXPECT_EQ(o.max_tokens, 1200);
  EXPECT_EQ(o.prefill_step_size, 512);
  EXPECT_FALSE(o.enable_thinking);
  EXPECT_FALSE(o.kv_bits.has_value());
  EXPECT_EQ(o.kv_quant_scheme, "turboquant");
  // Joining optionals with || asks whether any is set, not what it holds, so a stored 0 or empty
  // string would fail this check too.
  EXPECT_FALSE(o.draft_model || o.draft_kind || o.draft_block_size);
  EXPECT_FALSE(o.show_special_tokens);
  EXPECT_TRUE(o.warm_model);
  EXPECT_EQ(o.model_context_size, 32768);
  EXPECT_FALSE(o.model_threads.has_value());
  EXPECT_EQ(o.model_swa_full, 1);
  EXPECT_FALSE(o.brave_search_api_key || o.searxng_url);
  EXPECT_FALSE(o.desktop_token_stdin || o.desktop_parent_stdin ||
               o.probe_packaged_child_process_guard);
  EXPECT_EQ(o.desktop_token, "");
}

TEST(ServerOptions, TheSessionTakesTheModelSettingsAsParsed) {
  // Mixes the three sources: temperature, model and system come from arguments, the draft model
  // and KV bits from the environment, and max_tokens keeps its default of 1200. All must reach the
  // session settings.
  ServerOptions o = parse({"--temperature", "0.25", "--model", "/m", "--system", "S"},
                          {{"DRAFT_MODEL", "/d"}, {"KV_BITS", "8"}});
  const GemmaSessionSettings& s = session_settings_from(o);
  EXPECT_EQ(s.model, "/m");
  EXPECT_EQ(s.system, "S");
  EXPECT_DOUBLE_EQ(s.temperature, 0.25);
  EXPECT_EQ(s.draft_model, "/d");
  EXPECT_EQ(s.kv_bits, 8.0);
  EXPECT_EQ(s.max_tokens, 1200);
}

TEST(ServerOptions, BooleanEnvironmentRules) {
  struct Case {
    const char* variable;
    const char* value;
    // A pointer to member lets each row name the field it is about; the loop reads it with
    // o.*c.field.
    bool ServerOptions::*field;
    bool expected;
  };
  // Switches that are off by default turn on only for exactly "1". OPEN_BROWSER follows the same
  // rule although it is on by default, so "true" and even "1 " turn it off. WARM_MODEL works the
  // other way round: "false" leaves it on and "0" turns it off.
  const std::vector<Case> cases = {
      {"OPEN_BROWSER", "1", &ServerOptions::open, true},
      {"OPEN_BROWSER", "true", &ServerOptions::open, false},
      {"OPEN_BROWSER", "1 ", &ServerOptions::open, false},
      {"OPEN_BROWSER", "0", &ServerOptions::open, false},
      {"AUTO_WEB", "true", &ServerOptions::auto_web, false},
      {"AUTO_WEB", "1", &ServerOptions::auto_web, true},
      {"ENABLE_THINKING", "1", &ServerOptions::enable_thinking, true},
      {"SHOW_SPECIAL_TOKENS", "yes", &ServerOptions::show_special_tokens, false},
      {"WARM_MODEL", "false", &ServerOptions::warm_model, true},
      {"WARM_MODEL", "0", &ServerOptions::warm_model, false},
  };
  for (const auto& c : cases) {
    ServerOptions o = parse({}, {{c.variable, c.value}});
    EXPECT_EQ(o.*c.field, c.expected) << c.variable << "=" << c.value;
  }
  // Flags only move a field away from its environment default.
  EXPECT_FALSE(parse({"--no-warm-model"}, {{"WARM_MODEL", "1"}}).warm_model);
  // The opposite direction of the check above: here the variable turns the field off and the flag
  // turns it on again.
  EXPECT_TRUE(parse({"--open"}, {{"OPEN_BROWSER", "0"}}).open);
}

TEST(ServerOptions, EnvironmentValuesAreConverted) {
  // Spaces around the port number are ignored. For KV_BITS and the three draft settings an empty
  // value means not set, so they stay without a value instead of being refused as bad numbers.
  ServerOptions o = parse({}, {{"PORT", " 9001 "},
                               {"TEMPERATURE", "0.5"},
                               {"KV_BITS", ""},
                               {"DRAFT_MODEL", ""},
                               {"DRAFT_KIND", ""},
                               {"DRAFT_BLOCK_SIZE", ""},
                               {"SEARCH_PROVIDER", "brave"},
                               {"BRAVE_SEARCH_API_KEY", ""},
                               {"MODEL_CONTEXT_SIZE", "1024"},
                               {"MODEL_THREADS", "2"},
                               {"MODEL_SWA_FULL", "0"}});
  EXPECT_EQ(o.port, 9001);
  EXPECT_DOUBLE_EQ(o.temperature, 0.5);
  EXPECT_FALSE(o.kv_bits || o.draft_model || o.draft_kind || o.draft_block_size);
  EXPECT_EQ(o.search_provider, "brave");
  EXPECT_EQ(o.brave_search_api_key, "");  // set but empty stays set
  EXPECT_FALSE(o.searxng_url.has_value());
  EXPECT_EQ(o.model_context_size, 1024);
  EXPECT_EQ(o.model_threads, 2);
  EXPECT_EQ(o.model_swa_full, 0);
  ServerOptions drafter = parse(
      {},
      {{"KV_BITS", "4"}, {"DRAFT_BLOCK_SIZE", "4"}, {"DRAFT_MODEL", "/d"}, {"DRAFT_KIND", "mtp"}});
  // The bits are held as a floating-point number, so "4" from the environment and "8.0" from the
  // command line are both accepted forms.
  EXPECT_EQ(drafter.kv_bits, 4.0);
  EXPECT_EQ(drafter.draft_block_size, 4);
  EXPECT_EQ(drafter.draft_model, "/d");
  EXPECT_EQ(drafter.draft_kind, "mtp");
}

TEST(ServerOptions, CommandLineForms) {
  EXPECT_EQ(parse({"--port=8000"}).port, 8000);
  // A repeated option is no error; the last one wins.
  EXPECT_EQ(parse({"--port", "8000", "--port", "8001"}).port, 8001);
  EXPECT_EQ(parse({"--port", "8000"}, {{"PORT", "7000"}}).port, 8000);  // the command line wins
  // Zero is a valid port, the lower end of the accepted range. The checks on temperature 0 and
  // top-p 1 below likewise sit right on a limit that is included.
  EXPECT_EQ(parse({"--port", "0"}).port, 0);
  // A shortened option name is accepted when it fits one option only. The refusal of "--s" further
  // down is the other side of this rule.
  EXPECT_DOUBLE_EQ(parse({"--temp", "0.3"}).temperature, 0.3);
  EXPECT_DOUBLE_EQ(parse({"--temperature", "0"}).temperature, 0.0);
  EXPECT_DOUBLE_EQ(parse({"--top-p", "1"}).top_p, 1.0);
  EXPECT_EQ(parse({"--model", "/m"}).model, "/m");
  EXPECT_EQ(parse({"--model-label", "L"}).model_label, "L");
  EXPECT_EQ(parse({"--search-controller", "pipeline62"}).search_controller, "pipeline62");
  EXPECT_EQ(parse({"--draft-kind=mtp"}).draft_kind, "mtp");
  EXPECT_EQ(parse({"--kv-bits", "8.0"}).kv_bits, 8.0);
  // These three flags are accepted here but are kept out of the help text, as the help test checks
  // for two of them.
  ServerOptions desktop = parse(
      {"--desktop-token-stdin", "--desktop-parent-stdin", "--probe-packaged-child-process-guard"});
  EXPECT_TRUE(desktop.desktop_token_stdin && desktop.desktop_parent_stdin &&
              desktop.probe_packaged_child_process_guard);
}

// Every refused value, given once as an option and once as its environment variable: the
// same message either way.
TEST(ServerOptions, RefusedValuesGiveOneMessageFromEitherSource) {
  struct Case {
    const char* option;
    const char* variable;
    const char* value;
    const char* message;
  };
  // The message names the environment variable even when the value came from the option, and
  // quotes the value as it was typed. "nan" and "inf" are refused although they can be read as
  // floating-point numbers, and "2.5" is refused for top-k rather than rounded.
  const std::vector<Case> cases = {
      {"--port", "PORT", "abc", "PORT must be an integer from 0 to 65535, got 'abc'"},
      {"--port", "PORT", "65536", "PORT must be an integer from 0 to 65535, got '65536'"},
      {"--port", "PORT", "-1", "PORT must be an integer from 0 to 65535, got '-1'"},
      {"--search-limit", "SEARCH_LIMIT", "many", "SEARCH_LIMIT must be an integer, got 'many'"},
      {"--search-provider", "SEARCH_PROVIDER", "bing",
       "SEARCH_PROVIDER must be one of duckduckgo, brave, searxng, got 'bing'"},
      {"--search-controller", "SEARCH_CONTROLLER", "other",
       "SEARCH_CONTROLLER must be pipeline62 or serviceable_v1, got 'other'"},
      {"--temperature", "TEMPERATURE", "warm",
       "TEMPERATURE must be a number of at least 0, got 'warm'"},
      {"--temperature", "TEMPERATURE", "-0.1",
       "TEMPERATURE must be a number of at least 0, got '-0.1'"},
      {"--temperature", "TEMPERATURE", "nan",
       "TEMPERATURE must be a number of at least 0, got 'nan'"},
      {"--temperature", "TEMPERATURE", "inf",
       "TEMPERATURE must be a number of at least 0, got 'inf'"},
      {"--top-p", "TOP_P", "0", "TOP_P must be a number above 0 and at most 1, got '0'"},
      {"--top-p", "TOP_P", "1.5", "TOP_P must be a number above 0 and at most 1, got '1.5'"},
      {"--top-k", "TOP_K", "-1", "TOP_K must be an integer of at least 0, got '-1'"},
      {"--top-k", "TOP_K", "2.5", "TOP_K must be an integer of at least 0, got '2.5'"},
      {"--repetition-penalty", "REPETITION_PENALTY", "0",
       "REPETITION_PENALTY must be a number above 0, got '0'"},
      {"--repetition-context-size", "REPETITION_CONTEXT_SIZE", "-5",
       "REPETITION_CONTEXT_SIZE must be an integer of at least 0, got '-5'"},
      {"--max-tokens", "MAX_TOKENS", "0", "MAX_TOKENS must be an integer of at least 1, got '0'"},
      {"--prefill-step-size", "PREFILL_STEP_SIZE", "0",
       "PREFILL_STEP_SIZE must be an integer of at least 1, got '0'"},
      {"--kv-bits", "KV_BITS", "6", "KV_BITS must be 4 or 8, got '6'"},
      {"--kv-bits", "KV_BITS", "abc", "KV_BITS must be 4 or 8, got 'abc'"},
      {"--draft-kind", "DRAFT_KIND", "medusa",
       "DRAFT_KIND must be one of dflash, eagle3, mtp, got 'medusa'"},
      {"--draft-block-size", "DRAFT_BLOCK_SIZE", "0",
       "DRAFT_BLOCK_SIZE must be an integer of at least 1, got '0'"},
  };
  for (const auto& c : cases) {
    // Given as a separate argument, a value such as "-1" must be taken as the option's value and
    // not as another option; otherwise the message would be about a missing value or an unknown
    // option.
    EXPECT_EQ(refusal({c.option, c.value}), c.message) << c.option << " " << c.value;
    EXPECT_EQ(refusal({std::string(c.option) + "=" + c.value}), c.message) << c.option;
    EXPECT_EQ(refusal({}, {{c.variable, c.value}}), c.message) << c.variable << "=" << c.value;
  }
}

TEST(ServerOptions, EnvironmentOnlySettingsAreCheckedToo) {
  // These settings have no command-line option, so the table above cannot cover them. An accepted
  // integer lies between 1 and 1000000000, and the switch takes just 0 or 1.
  EXPECT_EQ(refusal({}, {{"MODEL_CONTEXT_SIZE", "lots"}}),
            "MODEL_CONTEXT_SIZE must be an integer from 1 to 1000000000, got 'lots'");
  EXPECT_EQ(refusal({}, {{"MODEL_THREADS", "0"}}),
            "MODEL_THREADS must be an integer from 1 to 1000000000, got '0'");
  EXPECT_EQ(refusal({}, {{"MODEL_SWA_FULL", "yes"}}), "MODEL_SWA_FULL must be 0 or 1, got 'yes'");
}

TEST(ServerOptions, TheEnvironmentIsCheckedBeforeTheArguments) {
  // A bad variable is refused even when the command line sets the same option, and before
  // a command-line error later on.
  EXPECT_EQ(refusal({"--port", "9000"}, {{"PORT", "abc"}}),
            "PORT must be an integer from 0 to 65535, got 'abc'");
  // The argument is wrong as well, but the variable is reported, which shows that the environment
  // is read in full before the first argument is looked at.
  EXPECT_EQ(refusal({"--bogus"}, {{"TOP_K", "x"}}),
            "TOP_K must be an integer of at least 0, got 'x'");
}

TEST(ServerOptions, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // An ambiguous prefix lists every option it could mean, in a fixed order, so adding an option
  // that starts with "--s" changes the first message. For "--bogus=1" the message gives the name
  // without the value.
  const std::vector<Case> cases = {
      {{"--s", "x"},
       "option --s is ambiguous: it could be --search-provider, --search-limit, "
       "--search-controller, --system, --show-special-tokens"},
      {{"--build-info"}, "unknown option --build-info"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"--port"}, "option --port needs a value"},
      {{"--open=1"}, "option --open takes no value, got '1'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"-x"}, "unknown option -x"},
  };
  // The failure note uses the first argument, so no row may have an empty list.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.message) << c.args.front();
}

TEST(ServerOptions, HelpListsEveryVisibleOptionWithItsVariableAndDefault) {
  std::string text;
  try {
    parse({"--help"});
    // Reached only if parsing returns normally; the help request is expected to arrive as an
    // exception that carries the finished text.
    FAIL() << "help not requested";
  } catch (const OptionHelpRequested& help) {
    text = help.text;
  }
  // The text does not depend on the context passed to the parser: the default model is shown below
  // as runtime/models/... and not under /opt/kestrane.
  EXPECT_EQ(text, options_help_text());
  // Long help lines wrap; the words are what counts here.
  const std::string words = collapse_ws(text);
  EXPECT_NE(words.find("Local localhost web UI for Gemma 4 llama.cpp"), std::string::npos);
  EXPECT_NE(words.find("web-search orchestration path (pipeline62 remains available as the "
                       "rollback lane)"),
            std::string::npos);
  EXPECT_NE(words.find("{pipeline62,serviceable_v1}"), std::string::npos);
  EXPECT_NE(words.find("(a number above 0 and at most 1; environment TOP_P; default 0.95)"),
            std::string::npos);
  EXPECT_NE(words.find("environment MODEL; default runtime/models/gemma-4-e4b-it-4bit"),
            std::string::npos);
  for (const char* variable : {"MODEL_SWA_FULL", "MODEL_THREADS", "MODEL_CONTEXT_SIZE",
                               "SEARCH_TRACE_DIR", "BRAVE_SEARCH_API_KEY", "SEARXNG_URL"}) {
    // Searches the unwrapped-by-nobody original text, because the line break and two spaces before
    // the name show that the variable has an entry of its own and is not just mentioned in another
    // one.
    EXPECT_NE(text.find(std::string("\n  ") + variable + " "), std::string::npos) << variable;
  }
  // Options and variables meant for internal use must stay out of the help, though the parser
  // still accepts them.
  EXPECT_EQ(text.find("desktop-token-stdin"), std::string::npos);
  EXPECT_EQ(text.find("probe-packaged"), std::string::npos);
  EXPECT_EQ(text.find("JUDGMENT_MAX_TOKENS"), std::string::npos);
}

// The usage line and the help fit an 80-column terminal: the usage wraps under its first
// item, a help text under the help column, and no line is longer than 78 characters.
TEST(ServerOptions, UsageAndHelpWrapLikeAnyHelp) {
  const std::vector<std::string> lines = splitlines(options_help_text());
  // The prefix "usage: KestraneBackend " is 23 characters long, so continuation lines of the usage
  // start with 23 spaces and then an opening bracket.
  const std::string usage_indent(std::string("usage: KestraneBackend ").size(), ' ');
  size_t usage_lines = 1;
  while (usage_lines < lines.size() && lines[usage_lines].rfind(usage_indent + "[", 0) == 0) {
    ++usage_lines;
  }
  EXPECT_GT(usage_lines, 3u);
  EXPECT_EQ(lines[0].rfind("usage: KestraneBackend [-h] [--host HOST]", 0), 0u) << lines[0];
  EXPECT_EQ(lines.at(usage_lines), "");
  for (const std::string& line : lines) EXPECT_LE(line.size(), 78u) << line;
  // A refusal shows the same wrapped usage lines, without the rest of the help, and then one line
  // with the program name and the message. The end of the range is exclusive, so the empty
  // separator line is left out.
  EXPECT_EQ(options_refusal_text("X"),
            join(std::vector<std::string>(lines.begin(), lines.begin() + usage_lines), "\n") +
                "\nKestraneBackend: error: X\n");
}

// The table of every setting in docs/configuration.md is this table; on a difference the
// expected text is printed to paste in.
TEST(ServerOptions, DocsConfigurationTableMatchesTheOptionTable) {
  const char* data = std::getenv("KESTRANE_TEST_DATA");
  // Must stop the test here, because building a path from a null pointer is undefined.
  ASSERT_NE(data, nullptr);
  // The path climbs two levels from the test data folder, so that folder has to sit two levels
  // below the one that holds docs.
  std::ifstream in(std::filesystem::path(data) / ".." / ".." / "docs" / "configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md not found";
  std::string line, table;
  bool in_section = false;
  while (std::getline(in, line)) {
    // Each second-level heading switches collecting on or off. A "### " heading does not match the
    // prefix, so subsections stay part of the section, and table rows from all of them are joined
    // into one text.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Every setting";
    if (in_section && line.rfind("|", 0) == 0) table += line + "\n";
  }
  EXPECT_EQ(table, options_markdown_table())
      << "expected table (docs/configuration.md, \"## Every setting\"):\n"
      << options_markdown_table();
}

TEST(ProcessSettings, EnvironmentSettingsGoThroughTheTable) {
  ProcessSettings settings;
  // The root has to be set before loading, since the default trace folder is built from it.
  settings.root = "/opt/kestrane";
  load_environment_settings(settings, {});
  EXPECT_EQ(settings.trace_dir, "/opt/kestrane/search-traces");
  EXPECT_EQ(settings.judgment_max_tokens, 1800);
  // Loading again into the same object replaces the earlier values. A negative time budget is not
  // refused but raised to 0.
  load_environment_settings(settings, {{"SEARCH_TRACE_DIR", "/t"},
                                       {"JUDGMENT_MAX_TOKENS", "900"},
                                       {"IMAGE_SEARCH_CRITICAL_PATH_BUDGET_SECONDS", "-1"}});
  EXPECT_EQ(settings.trace_dir, "/t");
  EXPECT_EQ(settings.judgment_max_tokens, 900);
  EXPECT_EQ(settings.image_search_critical_path_budget_seconds, 0.0);
  try {
    // Exponent notation is no integer here, even though 1e3 is a whole number.
    load_environment_settings(settings, {{"JUDGMENT_MAX_TOKENS", "1e3"}});
    FAIL() << "accepted";
  } catch (const OptionError& error) {
    EXPECT_STREQ(error.what(), "JUDGMENT_MAX_TOKENS must be an integer, got '1e3'");
  }
}

}  // namespace
}  // namespace kestrane
