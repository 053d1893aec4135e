// The terminal client's command line, environment defaults and entry statuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/child_under_test.h"
#include "tests/support/patience.h"

#include "backend/core/assistant_instructions.h"
#include "backend/terminal/terminal_main.h"
#include "tests/support/scripted_terminal.h"
#include "tests/terminal/terminal_fixture.h"

namespace kestrane {
namespace {

using testing::ScriptedTerminal;

// Base folder for tests that touch no files: default paths are built under it, so the expected
// model path is this text plus "/models/gemma-4-e4b-it-4bit". Tests that really start the client
// pass a temporary folder to run_main instead.
const std::filesystem::path BASE = "/opt/kestrane";

// The environment is handed over as a map, empty unless a test fills it, so each expectation names
// every variable it depends on.
TerminalOptions parse(std::vector<std::string> args, Environment env = {}) {
  return parse_terminal_args(args, env, BASE);
}

// Options without a default are checked with has_value(), because absent differs from empty or
// zero: an empty MODEL_LABEL, for example, gives a label that is present but "".
TEST(TerminalOptions, DefaultsWithoutOptionsOrEnvironment) {
  const TerminalOptions o = parse({});
  EXPECT_EQ(o.model, "/opt/kestrane/models/gemma-4-e4b-it-4bit");
  EXPECT_EQ(o.chat_db, "/opt/kestrane/chats/gemma4_chats.sqlite");
  EXPECT_FALSE(o.model_label.has_value());
  EXPECT_EQ(o.search_provider, "duckduckgo");
  EXPECT_EQ(o.search_limit, 5);
  EXPECT_FALSE(o.auto_web);
  EXPECT_EQ(o.system, DEFAULT_SYSTEM_PROMPT);
  EXPECT_EQ(o.temperature, 1.0);
  EXPECT_EQ(o.top_p, 0.95);
  EXPECT_EQ(o.top_k, 64);
  EXPECT_EQ(o.repetition_penalty, 1.05);
  EXPECT_EQ(o.repetition_context_size, 80);
  EXPECT_EQ(o.max_tokens, 1200);
  EXPECT_EQ(o.prefill_step_size, 512);
  EXPECT_FALSE(o.enable_thinking);
  EXPECT_FALSE(o.kv_bits.has_value());
  EXPECT_EQ(o.kv_quant_scheme, "turboquant");
  EXPECT_FALSE(o.draft_model.has_value());
  EXPECT_FALSE(o.draft_kind.has_value());
  EXPECT_FALSE(o.draft_block_size.has_value());
  EXPECT_FALSE(o.show_special_tokens);
}

TEST(TerminalOptions, EnvironmentDefaultsAndTheCommandLineOverThem) {
  // Only the exact text "1" turns the setting on; "yes" and "01" leave it off and are not refused.
  // The flag turns it on whatever the variable holds.
  EXPECT_FALSE(parse({}, {{"AUTO_WEB", "yes"}}).auto_web);
  EXPECT_FALSE(parse({}, {{"AUTO_WEB", "01"}}).auto_web);
  EXPECT_TRUE(parse({}, {{"AUTO_WEB", "1"}}).auto_web);
  EXPECT_TRUE(parse({"--auto-web"}, {{"AUTO_WEB", "yes"}}).auto_web);
  // An empty value is read per variable: KV_BITS and DRAFT_MODEL count as unset, while MODEL_LABEL
  // and SYSTEM_PROMPT keep the empty text, so an empty SYSTEM_PROMPT replaces the built-in prompt.
  EXPECT_FALSE(parse({}, {{"KV_BITS", ""}}).kv_bits.has_value());
  EXPECT_EQ(parse({}, {{"KV_BITS", "4"}}).kv_bits, 4.0);
  EXPECT_EQ(parse({}, {{"MODEL_LABEL", ""}}).model_label, "");
  // Texts with invalid bytes come out as U+FFFD; paths stay as given.
  EXPECT_EQ(parse({}, {{"MODEL_LABEL",
                        "a\xff"
                        "b"}})
                .model_label,
            "a\uFFFD"
            "b");
  // A lone 0xC3 starts a two-byte UTF-8 character that never ends, so it becomes one U+FFFD. The
  // path below keeps its 0xFF, since a changed byte would name a different file.
  EXPECT_EQ(parse({"--system", "s\xc3"}).system, "s\uFFFD");
  EXPECT_EQ(parse({"--model", "/m\xff"}).model, "/m\xff");
  EXPECT_EQ(parse({}, {{"SEARCH_PROVIDER", "brave"}}).search_provider, "brave");
  EXPECT_EQ(parse({}, {{"SYSTEM_PROMPT", ""}}).system, "");
  EXPECT_FALSE(parse({}, {{"DRAFT_MODEL", ""}}).draft_model.has_value());
  // Both values are valid kinds, so this checks precedence alone and not a refusal.
  EXPECT_EQ(parse({"--draft-kind", "mtp"}, {{"DRAFT_KIND", "eagle3"}}).draft_kind, "mtp");
  EXPECT_EQ(parse({}, {{"MAX_TOKENS", "77"}}).max_tokens, 77);
  EXPECT_EQ(parse({"--max-tokens", "9"}, {{"MAX_TOKENS", "77"}}).max_tokens, 9);

  // A value may be the next argument or follow "=", and of repeated options the last one counts:
  // 0.2 and then 0.3 gives 0.3. Zero is the lowest temperature accepted.
  EXPECT_EQ(parse({"--temp", "0.5"}).temperature, 0.5);
  EXPECT_EQ(parse({"--temperature", "0"}).temperature, 0.0);
  EXPECT_EQ(parse({"--temperature=0.2", "--temperature", "0.3"}).temperature, 0.3);
  EXPECT_EQ(parse({"--model", "/m", "--chat-db=/c.sqlite"}).chat_db, "/c.sqlite");
}

// What one run of terminal_main inside the test process leaves behind: its exit status and the
// text of both output streams.
struct MainRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the client's entry point in this process with a fake model, search and terminal, and
// captures its output in strings. Arguments that are refused come back as a status and a message,
// and a start that succeeds ends through the queued key below.
MainRun run_main(const std::vector<std::string>& args, const Environment& env,
                 const std::filesystem::path& base = BASE) {
  std::ostringstream out, err;

  TerminalServices services;
  services.base_folder = base;
  services.make_runtime = [](const TerminalOptions&) {
    return std::make_shared<testing::FakeModelRuntime>();
  };
  // No answer is set on this search, so any query would find nothing, without network access.
  services.make_web_search = [](const TerminalOptions&, const Environment&) {
    return std::make_shared<testing::ScriptedSearch>();
  };
  // The key is queued before the client gets the terminal, so a successful start meets its exit at
  // the first key it reads and the test needs no second thread to stop it.
  auto make_terminal = [] {
    auto terminal = std::make_unique<ScriptedTerminal>();
    terminal->push(Key::character(3));  // Ctrl+C while idle: exit
    return terminal;
  };
  int status = terminal_main(args, env, make_terminal, services, out, err);
  return {status, out.str(), err.str()};
}

// The status tells where the bad value came from: 2 for the command line, 1 for the environment.
// With SEARCH_LIMIT=abc, even a valid "--search-limit 3" ends with 1.
TEST(TerminalMain, StatusesOfRefusalsHelpAndMissingModels) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    int status;
    // A part of the expected error text; it also names the case when the status check fails.
    const char* err_part;
  };
  const std::vector<Case> cases = {
      {{"--nope"}, {}, 2, "unknown option --nope"},
      {{"--top-k", "many"}, {}, 2, "TOP_K must be an integer of at least 0, got 'many'"},
      {{"--search-provider", "bing"}, {}, 2, "SEARCH_PROVIDER must be one of"},
      {{"--draft-kind", "foo"}, {}, 2, "DRAFT_KIND must be one of dflash, eagle3, mtp"},
      {{"--temperature"}, {}, 2, "option --temperature needs a value"},
      {{"positional"}, {}, 2, "unexpected argument 'positional'"},
      // Defaults are worked out first: a bad environment value wins over the command line.
      {{"--search-limit", "3"}, {{"SEARCH_LIMIT", "abc"}}, 1, "SEARCH_LIMIT must be an integer"},
      {{"--max-tokens", "5"}, {{"MAX_TOKENS", "x"}}, 1, "MAX_TOKENS must be an integer"},
      {{"--nope"}, {{"TOP_P", ""}}, 1, "TOP_P must be a number above 0 and at most 1, got ''"},
      // The model runtime's own variables, as the backend reads them.
      {{}, {{"MODEL_THREADS", "0"}}, 1, "MODEL_THREADS must be an integer from 1 to"},
      {{}, {{"MODEL_CONTEXT_SIZE", "big"}}, 1, "MODEL_CONTEXT_SIZE must be an integer from 1"},
      {{}, {{"MODEL_SWA_FULL", "2"}}, 1, "MODEL_SWA_FULL must be 0 or 1"},
  };
  for (const Case& c : cases) {
    const MainRun run = run_main(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << c.err_part;
    // A substring is looked for because the message need not stand first: the run after this loop
    // shows the usage text at the start of standard error.
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // rfind with position 0 can match only at the very start, so this means "begins with".
  const MainRun usage = run_main({"--nope"}, {});
  EXPECT_EQ(usage.err.rfind("usage: kestrane-terminal [-h] [--model MODEL]", 0), 0u) << usage.err;

  // Help that was asked for is a success: it goes to standard output with status 0, whereas the
  // usage text after a mistake goes to standard error.
  const MainRun help = run_main({"-h"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  EXPECT_NE(help.out.find("Local terminal interface for Gemma 4 on llama.cpp"), std::string::npos);
  EXPECT_NE(help.out.find("Local llama.cpp model directory"), std::string::npos);
  EXPECT_NE(help.out.find("--show-special-tokens"), std::string::npos);
}

TEST(TerminalMain, AModelThatIsNotAFolderStopsBeforeTheDatabase) {
  testing::TempDir dir;
  const std::string file = (dir / "model.gguf").string();
  { std::ofstream(file) << "gguf"; }
  // The database sits in a folder that does not exist yet. A start that goes through creates its
  // chat folder, so the folder's absence afterwards shows that the run stopped earlier.
  const std::string db = (dir / "chats" / "db.sqlite").string();
  for (const std::string& model : {file, (dir / "missing").string()}) {
    const MainRun run = run_main({"--model", model, "--chat-db", db}, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Model directory not found: " + model + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "chats"));
  }
}

TEST(TerminalMain, RunsTheClientUntilItExits) {
  testing::TempDir dir;
  // The default model folder under the base passed below, so the run needs no options at all.
  std::filesystem::create_directories(dir / "models" / "gemma-4-e4b-it-4bit");
  const MainRun run = run_main({}, {}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "chats" / "gemma4_chats.sqlite"));

  // A chat database that cannot be opened ends with status 1 and a report.
  const std::string blocker = (dir / "file").string();
  { std::ofstream(blocker) << "x"; }
  // The blocker is a regular file used as if it were a folder, so opening the database fails
  // whatever rights the user running the test has. The model folder exists, which leaves the
  // database as the only reason to stop.
  const MainRun failed = run_main({"--chat-db", blocker + "/db.sqlite"}, {}, dir.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("kestrane-terminal: error: "), std::string::npos) << failed.err;
}

// How a real program turned down its start, reduced to what the backend and the client can be
// compared on.
struct Refusal {
  int status;
  std::string said;  // standard error's last line, after "<program>: error: "
};

// Starts the real program, waits up to 10 s and keeps only the last line of standard error,
// without its prefix. Usage text followed by "kestrane-terminal: error: KV_BITS must be 4 or 8,
// got '3'" yields "KV_BITS must be 4 or 8, got '3'".
Refusal refusal_of(const std::string& program, const std::string& name,
                   const std::vector<std::string>& args, const Environment& env) {
  std::map<std::string, std::string> environment = testing::base_environment();
  // insert leaves a key that is already present alone, so a case's variable takes effect only if
  // base_environment() does not set it too.
  environment.insert(env.begin(), env.end());
  testing::ChildUnderTest child(program, args, environment);
  const std::optional<int> status = child.wait_exit(std::chrono::seconds(10));
  std::string err = child.stderr_text();
  if (!err.empty() && err.back() == '\n') err.pop_back();
  // Without a line break rfind gives npos, and npos + 1 wraps to 0, so a single line is kept
  // whole.
  err = err.substr(err.rfind('\n') + 1);
  const std::string head = name + ": error: ";
  // A missing exit status becomes -1, which matches neither expected status. A last line without
  // the prefix is put in parentheses, so it cannot pass for a refusal and still shows in the
  // failure message.
  return {status.value_or(-1), err.rfind(head, 0) == 0 ? err.substr(head.size()) : "(" + err + ")"};
}

// The real client refuses what the backend refuses, in the backend's words: from the command
// line with status 2, from the environment with status 1, before it looks for the model.
TEST(TerminalExecutable, RefusesTheModelSettingsTheBackendRefusesInItsWords) {
  struct Case {
    std::string option, variable, value, message;  // option "": environment only
  };
  const std::vector<Case> cases = {
      {"--temperature", "TEMPERATURE", "-1",
       "TEMPERATURE must be a number of at least 0, got '-1'"},
      {"--kv-bits", "KV_BITS", "3", "KV_BITS must be 4 or 8, got '3'"},
      {"--top-p", "TOP_P", "1.5", "TOP_P must be a number above 0 and at most 1, got '1.5'"},
      {"--top-k", "TOP_K", "-1", "TOP_K must be an integer of at least 0, got '-1'"},
      {"--repetition-penalty", "REPETITION_PENALTY", "0",
       "REPETITION_PENALTY must be a number above 0, got '0'"},
      {"--repetition-context-size", "REPETITION_CONTEXT_SIZE", "-1",
       "REPETITION_CONTEXT_SIZE must be an integer of at least 0, got '-1'"},
      {"--max-tokens", "MAX_TOKENS", "0", "MAX_TOKENS must be an integer of at least 1, got '0'"},
      {"--prefill-step-size", "PREFILL_STEP_SIZE", "0",
       "PREFILL_STEP_SIZE must be an integer of at least 1, got '0'"},
      {"--draft-block-size", "DRAFT_BLOCK_SIZE", "0",
       "DRAFT_BLOCK_SIZE must be an integer of at least 1, got '0'"},
      {"--draft-kind", "DRAFT_KIND", "foo",
       "DRAFT_KIND must be one of dflash, eagle3, mtp, got 'foo'"},
      {"--search-provider", "SEARCH_PROVIDER", "bing",
       "SEARCH_PROVIDER must be one of duckduckgo, brave, searxng, got 'bing'"},
      {"", "MODEL_SWA_FULL", "2", "MODEL_SWA_FULL must be 0 or 1, got '2'"},
      {"", "MODEL_THREADS", "0", "MODEL_THREADS must be an integer from 1 to 1000000000, got '0'"},
  };
  testing::TempDir dir;
  // A missing model folder ends a start that takes the values, before any screen is set up.
  const std::vector<std::string> missing_model = {"--model", (dir / "no-model").string()};
  // Each case starts the backend once and the client once or twice, and the backend's message is
  // the reference for the client's.
  for (const Case& c : cases) {
    const Refusal backend = refusal_of(KESTRANE_BACKEND_EXE, "KestraneBackend", {"--port", "0"},
                                       {{c.variable, c.value}});
    // The backend is first held to the literal text, so a change in its wording is reported as
    // that and not only as a mismatch in the client.
    EXPECT_EQ(backend.said, c.message) << "the backend's own words changed";
    const Refusal by_variable = refusal_of(KESTRANE_TERMINAL_EXE, TERMINAL_PROGRAM_NAME,
                                           missing_model, {{c.variable, c.value}});
    EXPECT_EQ(by_variable.status, TERMINAL_EXIT_FAILED) << c.variable;
    EXPECT_EQ(by_variable.said, backend.said) << c.variable;
    if (c.option.empty()) continue;
    // The missing model stays in the arguments, so a value wrongly accepted still ends the run,
    // but with another message and status. Values such as "-1" go in as separate arguments and
    // must be read as values, not as options.
    std::vector<std::string> args = missing_model;
    args.insert(args.end(), {c.option, c.value});
    const Refusal by_option = refusal_of(KESTRANE_TERMINAL_EXE, TERMINAL_PROGRAM_NAME, args, {});
    EXPECT_EQ(by_option.status, TERMINAL_EXIT_USAGE) << c.option;
    EXPECT_EQ(by_option.said, backend.said) << c.option;
  }
}

// Standard input that is no terminal is named as what stops the start, whatever TERM says;
// a colour terminal type would not help, so none is advised. No screen is drawn and no chat
// database made.
TEST(TerminalExecutable, StandardInputThatIsNotATerminalIsNamed) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "model");
  // The program comes first in this list, so the same words serve as the shell's arguments and,
  // split after the first, as a direct start.
  const std::vector<std::string> client = {KESTRANE_TERMINAL_EXE, "--model",
                                           (dir / "model").string(), "--chat-db",
                                           (dir / "chats.sqlite").string()};
  struct Case {
    std::string input;
    std::string program;
    std::vector<std::string> args;
  };
  // The shell puts /dev/null in place and then becomes the client; the test's own pipe is
  // the other input.
  std::vector<std::string> from_null = {"-c", "exec \"$0\" \"$@\" < /dev/null"};
  // After "-c" and the script, sh takes the next word as $0 and the rest as $@, so the client's
  // path lands in $0. exec keeps the process, so the status and output read below are the client's
  // own.
  from_null.insert(from_null.end(), client.begin(), client.end());
  const std::vector<Case> cases = {
      {"/dev/null", "/bin/sh", from_null},
      {"a pipe", client.front(), {client.begin() + 1, client.end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::map<std::string, std::string> environment = testing::base_environment();
    // A usable terminal type, so that standard input is the only thing wrong; the checks below
    // make sure that the message does not mention the type.
    environment["TERM"] = "xterm-256color";
    testing::ChildUnderTest child(c.program, c.args, environment);
    EXPECT_EQ(child.wait_exit(testing::PATIENCE), TERMINAL_EXIT_FAILED);
    const std::string err = child.stderr_text();
    EXPECT_NE(err.find("kestrane-terminal: error: RuntimeError: standard input is not a terminal; "
                       "run it in a terminal (not with its input from a pipe or a file)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("terminal type"), std::string::npos) << err;
    EXPECT_EQ(err.find("xterm-256color"), std::string::npos) << err;
    EXPECT_EQ(child.stdout_text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "chats.sqlite"));
  }
}

// A chat database that cannot be used is told in the backend's words, before the model is
// loaded: a folder, a path under a file, a file that is not a database. The real client
// names the first two before it asks for a terminal; the last is found once the terminal is
// up, when the database is opened.
TEST(TerminalExecutable, AnUnusableChatDatabaseIsToldAsTheBackendTellsIt) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "model");
  std::filesystem::create_directories(dir / "folder");
  { std::ofstream(dir / "file") << "x"; }
  { std::ofstream(dir / "garbage.sqlite") << std::string(4096, 'g'); }
  struct Case {
    std::filesystem::path db;
    // Chooses how the client is run. A child process here has no terminal and would stop at that
    // check before opening the database, so a file that only fails on opening is tested through
    // run_main and its scripted terminal.
    bool before_the_terminal;
  };
  const std::vector<Case> cases = {
      {dir / "folder", true},
      {dir / "file" / "db.sqlite", true},
      {dir / "garbage.sqlite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.string());
    const std::vector<std::string> args = {"--model", (dir / "model").string(), "--chat-db",
                                           c.db.string()};
    std::vector<std::string> backend_args = args;
    backend_args.insert(backend_args.end(), {"--port", "0"});
    std::map<std::string, std::string> environment = testing::base_environment();
    environment["OPEN_BROWSER"] = "0";
    environment["WARM_MODEL"] = "0";
    testing::ChildUnderTest backend(KESTRANE_BACKEND_EXE, backend_args, environment);
    EXPECT_EQ(backend.wait_exit(testing::PATIENCE), 1);
    const std::string said = backend.stderr_text();
    // Only the beginning is fixed here; the reason after it may be worded freely, as long as the
    // client repeats it exactly.
    EXPECT_EQ(said.rfind("Chat database " + c.db.string() + " cannot be used: ", 0), 0u) << said;

    std::string err;
    if (c.before_the_terminal) {
      testing::ChildUnderTest client(KESTRANE_TERMINAL_EXE, args, environment);
      EXPECT_EQ(client.wait_exit(testing::PATIENCE), TERMINAL_EXIT_FAILED);
      err = client.stderr_text();
    } else {
      const MainRun run = run_main(args, {});
      EXPECT_EQ(run.status, TERMINAL_EXIT_FAILED);
      err = run.err;
    }
    // The whole of standard error is compared, including the line break that ends the backend's
    // text, so the client may add its prefix and nothing else.
    EXPECT_EQ(err, std::string(TERMINAL_PROGRAM_NAME) + ": error: " + said);
  }
  // The blocking file must still be a file: had either program replaced it with a folder to make
  // room for the database, this path could exist.
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "db.sqlite"));
}

}  // namespace
}  // namespace kestrane
