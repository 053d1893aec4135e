// The table-driven option engine on a small table of its own: how rows convert, check and
// show values, independent of any program's options.
#include <gtest/gtest.h>

#include "backend/common/option_table.h"

namespace kestrane {
namespace {

// These initial values serve twice: a parse without arguments or environment returns them, and the
// help and Markdown tests expect them as the shown defaults.
struct Settings {
  std::string name = "plain";
  long long count = 3;
  double ratio = 0.5;
  std::optional<double> width;
  bool loud = false;
  bool cache = true;
};

// Sets what the rows have in common; bounds, choices and other extras are set on the returned copy
// before it goes into a table.
OptionDefinition definition(std::string name, std::string env, OptionKind kind,
                            std::string help = "h") {
  OptionDefinition s;
  s.name = std::move(name);
  s.env = std::move(env);
  s.kind = kind;
  s.help = std::move(help);
  return s;
}

// Built once, on first use, and shared by the tests. That works because parse takes its starting
// Settings as an argument and the table is constant.
const OptionTable<Settings>& table() {
  static const OptionTable<Settings> t = [] {
    OptionDefinition count = definition("count", "COUNT", OptionKind::INTEGER, "how many");
    count.min = 1;
    count.max = 9;
    OptionDefinition ratio = definition("ratio", "RATIO", OptionKind::REAL, "a share");
    ratio.min = 0;
    ratio.max = 1;
    // Makes the range open at the bottom: 0 is refused, while 1 is still allowed.
    ratio.min_exclusive = true;
    OptionDefinition width = definition("width", "WIDTH", OptionKind::REAL, "bits");
    // Choices are given as text although the option is a number, so "8" is matched and then stored
    // as 8.0.
    width.choices = {"4", "8"};
    // WIDTH set to nothing counts as not set and leaves the optional empty. Without this an empty
    // value is refused, as the COUNT test further down shows.
    width.empty_is_unset = true;
    // The field has no value by default, so the help needs a word to print in its place.
    width.shown_default = "full";
    // This row has no environment variable and writes to the same field as --loud. Being hidden it
    // is accepted on the command line but left out of the help and the table.
    OptionDefinition secret = definition("secret", "", OptionKind::FLAG);
    secret.hidden = true;
    return OptionTable<Settings>(
        {"tool", "A tool."},
        {option_field<Settings>(definition("name", "NAME", OptionKind::TEXT, "a name"),
                                &Settings::name),
         option_field<Settings>(count, &Settings::count),
         option_field<Settings>(ratio, &Settings::ratio),
         option_field<Settings>(width, &Settings::width),
         option_field<Settings>(definition("loud", "LOUD", OptionKind::FLAG, "speak up"),
                                &Settings::loud),
         option_field<Settings>(definition("no-cache", "CACHE", OptionKind::NEGATED_FLAG, "cache"),
                                &Settings::cache),
         option_field<Settings>(secret, &Settings::loud),
         option_reading<Settings>(definition("", "OUT_DIR", OptionKind::TEXT, "where to write"))});
  }();
  return t;
}

// Each call starts from fresh defaults, so nothing carries over between checks.
Settings parse(std::vector<std::string> args, Environment env = {}) {
  return table().parse(args, env, Settings{});
}

// Gives the message of a refusal, or an empty string when the arguments are accepted, so a missing
// refusal shows up as a plain text mismatch.
std::string refusal(std::vector<std::string> args, Environment env = {}) {
  try {
    parse(std::move(args), std::move(env));
  } catch (const OptionError& error) {
    return error.what();
  }
  return "";
}

TEST(OptionTable, CommandLineForms) {
  EXPECT_EQ(parse({}).count, 3);
  EXPECT_EQ(parse({"--count=4"}).count, 4);
  EXPECT_EQ(parse({"--co", "5"}).count, 5);  // a unique prefix
  // The last of repeated options wins, and in the next check an argument wins over the
  // environment.
  EXPECT_EQ(parse({"--count", "4", "--count", "6"}).count, 6);
  EXPECT_EQ(parse({"--count", "4"}, {{"COUNT", "7"}}).count, 4);
  // Spaces around an environment value are ignored.
  EXPECT_EQ(parse({}, {{"COUNT", " 7 "}}).count, 7);
  EXPECT_EQ(parse({"--width", "8"}).width, 8.0);
  EXPECT_FALSE(parse({}, {{"WIDTH", ""}}).width.has_value());
  EXPECT_TRUE(parse({"--loud"}).loud);
  // "yes" does not switch a flag on; "1" does.
  EXPECT_FALSE(parse({}, {{"LOUD", "yes"}}).loud);
  EXPECT_TRUE(parse({}, {{"LOUD", "1"}}).loud);
  EXPECT_FALSE(parse({"--no-cache"}).cache);
  // For a negated flag the variable speaks of the field, not of the option: "0" clears cache, as
  // --no-cache does, while "off" is not taken as false and leaves it set.
  EXPECT_TRUE(parse({}, {{"CACHE", "off"}}).cache);
  EXPECT_FALSE(parse({}, {{"CACHE", "0"}}).cache);
  EXPECT_TRUE(parse({"--secret"}).loud);
  // A row read by its owner is checked but stored nowhere.
  EXPECT_EQ(parse({}, {{"OUT_DIR", "/x"}}).name, "plain");
  EXPECT_EQ(std::get<std::string>(table().environment_value({{"OUT_DIR", "/x"}}, "OUT_DIR")), "/x");
  // A variable that is not set gives monostate, which the owner can tell apart from an empty
  // string.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(table().environment_value({}, "OUT_DIR")));
}

// Messages about a value name the environment variable even when the value came from an argument;
// messages about the form of the command line name the option. The prefix --n fits two options and
// is ambiguous, whereas --nope fits none and is unknown.
TEST(OptionTable, RequirementsSayWhatIsAccepted) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"--count", "0"}, {}, "COUNT must be an integer from 1 to 9, got '0'"},
      {{}, {{"COUNT", "10"}}, "COUNT must be an integer from 1 to 9, got '10'"},
      {{"--ratio", "0"}, {}, "RATIO must be a number above 0 and at most 1, got '0'"},
      {{"--ratio", "nan"}, {}, "RATIO must be a number above 0 and at most 1, got 'nan'"},
      {{}, {{"WIDTH", "5"}}, "WIDTH must be 4 or 8, got '5'"},
      // Control characters are shown escaped, never written to the terminal as they are.
      {{"--count", "\x1b[2J"}, {}, "COUNT must be an integer from 1 to 9, got '\\x1b[2J'"},
      {{"--n", "x"}, {}, "option --n is ambiguous: it could be --name, --no-cache"},
      {{"--loud=1"}, {}, "option --loud takes no value, got '1'"},
      {{"--count"}, {}, "option --count needs a value"},
      {{"--nope"}, {}, "unknown option --nope"},
      {{"extra"}, {}, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.args, c.env), c.message) << (c.args.empty() ? "env" : c.args.front());
  }
}

TEST(OptionTable, HelpUsageAndTableComeFromTheRows) {
  const Settings defaults;
  const std::string help = table().help_text(defaults);
  // rfind with position 0 tests only the start of the text, so this is a check for a prefix.
  EXPECT_EQ(help.rfind("usage: tool [-h] [--name NAME] [--count COUNT]", 0), 0u) << help;
  EXPECT_NE(help.find("  --count COUNT         how many (an integer from 1 to 9; environment "
                      "COUNT;\n                        default 3)\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("bits (4 or 8; environment WIDTH; default full)"), std::string::npos);
  EXPECT_NE(help.find("\nenvironment only:\n  OUT_DIR               where to write\n"),
            std::string::npos)
      << help;
  EXPECT_EQ(help.find("secret"), std::string::npos);
  try {
    // Help arrives as an exception that carries the finished text. FAIL is reached only if parse
    // returns normally.
    parse({"--help"});
    FAIL() << "no help";
  } catch (const OptionHelpRequested& requested) {
    EXPECT_EQ(requested.text, help);
  }

  // The defaults come from the Settings passed in, so cache reads "on" although its option is
  // --no-cache. OUT_DIR has no option and no field, so those cells stay empty.
  EXPECT_EQ(table().markdown_table(defaults),
            "| variable | option | meaning | accepted values | default |\n"
            "|---|---|---|---|---|\n"
            "| `NAME` | `--name` | a name |  | `plain` |\n"
            "| `COUNT` | `--count` | how many | an integer from 1 to 9 | `3` |\n"
            "| `RATIO` | `--ratio` | a share | a number above 0 and at most 1 | `0.5` |\n"
            "| `WIDTH` | `--width` | bits | 4 or 8 | full |\n"
            "| `LOUD` | `--loud` | speak up |  | off |\n"
            "| `CACHE` | `--no-cache` | cache |  | on |\n"
            "| `OUT_DIR` |  | where to write |  |  |\n");
  EXPECT_EQ(table().refusal_text("X must be 1"),
            table().usage_line() + "\ntool: error: X must be 1\n");
}

// A refused environment value has its own error type, so a program can end differently for
// it; the same choices apply to both sources.
TEST(OptionTable, ARefusedEnvironmentValueHasItsOwnError) {
  struct Kinds {
    std::string kind = "a";
  };
  // A second, tiny table with its own settings type, since the shared one has no text option with
  // choices.
  const OptionTable<Kinds> kinds(
      {"tool", ""},
      {option_field<Kinds>(with_choices(definition("kind", "KIND", OptionKind::TEXT), {"a", "b"}),
                           &Kinds::kind)});
  EXPECT_THROW(kinds.parse({}, {{"KIND", "zzz"}}, Kinds{}), OptionEnvironmentError);
  EXPECT_EQ(kinds.parse({}, {{"KIND", "b"}}, Kinds{}).kind, "b");

  EXPECT_THROW(parse({}, {{"COUNT", "abc"}}), OptionEnvironmentError);
  // The environment is checked even where an argument overrides it: --count 4 is fine, yet the
  // empty COUNT still ends the parse.
  EXPECT_THROW(parse({"--count", "4"}, {{"COUNT", ""}}), OptionEnvironmentError);
  // The environment error is a kind of OptionError, so its handler has to come first; after the
  // general one it would never run and a wrong type would go unnoticed.
  try {
    parse({"--count", "abc"});
    FAIL() << "no refusal";
  } catch (const OptionEnvironmentError&) {
    FAIL() << "an argument refusal typed as an environment one";
  } catch (const OptionError&) {
  }
}

}  // namespace
}  // namespace kestrane
