#include <gtest/gtest.h>

#include "backend/server/server_options.h"

namespace kestrane {
namespace {

const OptionContext CONTEXT{"/opt/kestrane", "DEFAULT PROMPT"};

ServerOptions parse(std::vector<std::string> args, Environment env = {}) {
  return parse_args(args, env, CONTEXT);
}

TEST(ServerOptions, DefaultsWithAnEmptyEnvironment) {
  ServerOptions o = parse({});
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 8765);
  EXPECT_TRUE(o.open);
  EXPECT_EQ(o.model, "/opt/kestrane/models/gemma-4-e4b-it-4bit");
  EXPECT_EQ(o.chat_db, "/opt/kestrane/chats/gemma4_chats.sqlite");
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
  EXPECT_FALSE(o.draft_model || o.draft_kind || o.draft_block_size);
  EXPECT_FALSE(o.show_special_tokens);
  EXPECT_TRUE(o.warm_model);
  EXPECT_FALSE(o.desktop_token_stdin || o.desktop_parent_stdin ||
               o.probe_packaged_child_process_guard);
  EXPECT_EQ(o.desktop_token, "");
}

TEST(ServerOptions, BooleanEnvironmentRules) {
  struct Case {
    const char* variable;
    const char* value;
    bool ServerOptions::*field;
    bool expected;
  };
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
  EXPECT_TRUE(parse({"--open"}, {{"OPEN_BROWSER", "0"}}).open);
}

TEST(ServerOptions, EnvironmentValuesAreConvertedAndKeptOutsideTheChoices) {
  ServerOptions o = parse({}, {{"PORT", " 9001 "},
                               {"TEMPERATURE", "0.5"},
                               {"KV_BITS", ""},
                               {"DRAFT_MODEL", ""},
                               {"DRAFT_BLOCK_SIZE", ""},
                               {"SEARCH_PROVIDER", "bing"},
                               {"SEARCH_CONTROLLER", "other"},
                               {"DRAFT_KIND", "medusa"}});
  EXPECT_EQ(o.port, 9001);
  EXPECT_DOUBLE_EQ(o.temperature, 0.5);
  EXPECT_FALSE(o.kv_bits || o.draft_model || o.draft_block_size);
  EXPECT_EQ(o.search_provider, "bing");
  EXPECT_EQ(o.search_controller, "other");
  EXPECT_EQ(o.draft_kind, "medusa");
  ServerOptions drafter =
      parse({}, {{"KV_BITS", "4"}, {"DRAFT_BLOCK_SIZE", "4"}, {"DRAFT_MODEL", "/d"}});
  EXPECT_EQ(drafter.kv_bits, 4.0);
  EXPECT_EQ(drafter.draft_block_size, 4);
  EXPECT_EQ(drafter.draft_model, "/d");
}

TEST(ServerOptions, EnvironmentValueThatDoesNotConvertFailsBeforeArguments) {
  for (const char* variable : {"PORT", "SEARCH_LIMIT", "TOP_K", "MAX_TOKENS", "TEMPERATURE",
                               "TOP_P", "KV_BITS", "DRAFT_BLOCK_SIZE"}) {
    EXPECT_THROW(parse({"--port", "9000"}, {{variable, "abc"}}), OptionEnvironmentError)
        << variable;
    // Even a command-line error later on does not come first.
    EXPECT_THROW(parse({"--bogus"}, {{variable, "abc"}}), OptionEnvironmentError) << variable;
  }
}

TEST(ServerOptions, CommandLineForms) {
  EXPECT_EQ(parse({"--port=8000"}).port, 8000);
  EXPECT_EQ(parse({"--port", "8000", "--port", "8001"}).port, 8001);
  EXPECT_DOUBLE_EQ(parse({"--temp", "0.3"}).temperature, 0.3);
  EXPECT_EQ(parse({"--model", "/m"}).model, "/m");
  EXPECT_EQ(parse({"--model-label", "L"}).model_label, "L");
  EXPECT_EQ(parse({"--search-controller", "pipeline62"}).search_controller, "pipeline62");
  EXPECT_EQ(parse({"--draft-kind=mtp"}).draft_kind, "mtp");
  ServerOptions desktop = parse(
      {"--desktop-token-stdin", "--desktop-parent-stdin", "--probe-packaged-child-process-guard"});
  EXPECT_TRUE(desktop.desktop_token_stdin && desktop.desktop_parent_stdin &&
              desktop.probe_packaged_child_process_guard);
}

TEST(ServerOptions, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--s", "x"},
      {"--build-info"},
      {"--search-provider", "bing"},
      {"--search-controller", "other"},
      {"--draft-kind", "medusa"},
      {"--port", "eighty"},
      {"--temperature", "warm"},
      {"--port"},
      {"--open=1"},
      {"stray"},
      {"-x"},
  };
  for (const auto& args : cases) {
    EXPECT_THROW(parse(args), OptionUsageError) << args.front();
  }
}

TEST(ServerOptions, HelpListsVisibleOptionsOnly) {
  try {
    parse({"--help"});
    FAIL() << "help not requested";
  } catch (const OptionHelpRequested& help) {
    EXPECT_NE(help.text.find("Local localhost web UI for Gemma 4 llama.cpp"), std::string::npos);
    EXPECT_NE(help.text.find("web-search orchestration path (pipeline62 remains available as the "
                             "rollback lane)"),
              std::string::npos);
    EXPECT_NE(help.text.find("{pipeline62,serviceable_v1}"), std::string::npos);
    EXPECT_EQ(help.text.find("desktop-token-stdin"), std::string::npos);
    EXPECT_EQ(help.text.find("probe-packaged"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrane
