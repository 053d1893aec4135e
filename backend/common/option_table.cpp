/*
 * Turns a table of option rows into command-line parsing, environment reading, help text and a
 * Markdown table. The builder functions at the end make the rows, and OptionParser holds them. Its
 * read method converts environment variables first and arguments second, both through
 * convert_option_value, and returns values paired with row indexes. The store overloads then move
 * such a value into a typed field. The wording of option_requirement is shared by refusals, help
 * and the Markdown table, so a changed rule shows up in all three. Parsing runs on getopt_long,
 * whose global state is guarded by one mutex.
 */
#include "backend/common/option_table.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "backend/common/text.h"
#include "backend/common/value.h"

namespace kestrane {
namespace {

bool is_flag(const OptionDefinition& definition) {
  return definition.kind == OptionKind::FLAG || definition.kind == OptionKind::NEGATED_FLAG;
}

// A bound as written in a message: 0, 65535, 0.5.
std::string bound_text(double value) {
  // Whole numbers print without a decimal part, so 65535.0 gives 65535 while 0.5 goes to
  // float_repr. The 1e15 limit keeps the cast within long long and sends infinities to float_repr.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  return float_repr(value);
}

std::string either_of(const std::vector<std::string>& items) {
  if (items.size() == 2) return items[0] + " or " + items[1];
  return "one of " + join(items, ", ");
}

// What a refusal calls the row: its variable, which the usage line also shows as the
// option's value, or else the option itself.
std::string subject_of(const OptionDefinition& definition) {
  return !definition.env.empty() ? definition.env : "--" + definition.name;
}

// The first that applies wins: an explicit metavar, the choices of a TEXT row in braces, the
// variable name, then VALUE.
std::string metavar_of(const OptionDefinition& definition) {
  if (!definition.metavar.empty()) return definition.metavar;
  if (definition.kind == OptionKind::TEXT && !definition.choices.empty()) {
    return "{" + join(definition.choices, ",") + "}";
  }
  return !definition.env.empty() ? definition.env : "VALUE";
}

// The help fits an 80-column terminal, as argparse's does.
constexpr size_t HELP_WIDTH = 78;
// Column where help text starts, and the indent of its continuation lines.
constexpr size_t HELP_COLUMN = 24;

// `words` joined by blanks after `first`, each later line starting with `indent`; a line
// breaks before the word that would pass HELP_WIDTH (a longer word keeps a line of its own).
std::string fill_lines(const std::string& first, const std::vector<std::string>& words,
                       const std::string& indent) {
  // Only the current output line is measured, and `first` may already contain a line break.
  // Without one, rfind gives npos, and npos + 1 wraps to 0, so the whole of `first` counts.
  std::string text = first, line = first.substr(first.rfind('\n') + 1);
  bool line_has_word = false;
  for (const auto& word : words) {
    // A break needs a word already on the line, so an overlong word cannot cause one blank line
    // after another.
    if (line_has_word && line.size() + 1 + word.size() > HELP_WIDTH) {
      text += "\n" + indent;
      line = indent;
      line_has_word = false;
    }
    // The first word of a line gets no blank before it, because `first` and `indent` bring their
    // own padding.
    const std::string piece = line_has_word ? " " + word : word;
    text += piece;
    line += piece;
    line_has_word = true;
  }
  return text;
}

// getopt keeps global state; one parse at a time.
std::mutex getopt_mutex;

// Row i is reported by getopt as 1000 + i. That lies above every character code, so rows cannot be
// confused with 'h', ':' or '?', and subtracting the base gives the row index.
constexpr int FIRST_ROW_CODE = 1000;

// Follows getopt's rule for abbreviations: an exact name wins over longer ones. With rows port and
// port-file, "port" gives just port, while "po" gives both.
std::vector<std::string> prefix_matches(const std::vector<OptionDefinition>& definitions,
                                        const std::string& name) {
  std::vector<std::string> found;
  for (const auto& definition : definitions) {
    if (definition.name.empty()) continue;
    if (definition.name == name) return {definition.name};
    if (definition.name.rfind(name, 0) == 0) found.push_back(definition.name);
  }
  return found;
}

// The message for an argument getopt refused.
std::string refusal_message(const std::vector<OptionDefinition>& definitions,
                            const std::string& arg) {
  if (arg.rfind("--", 0) != 0 || arg == "--") return "unexpected argument " + py_str_repr(arg);
  std::string body = arg.substr(2);
  // Without '=' the position is npos, and the substr below then takes the whole body as the name.
  size_t eq = body.find('=');
  std::string name = body.substr(0, eq);
  auto matches = prefix_matches(definitions, name);
  if (matches.size() > 1) {
    std::vector<std::string> dashed;
    for (auto& m : matches) dashed.push_back("--" + m);
    return "option --" + name + " is ambiguous: it could be " + join(dashed, ", ");
  }
  // A row that takes a value would have accepted one, so a single match with '=' is a flag:
  // --verbose=1 yields "option --verbose takes no value, got '1'".
  if (matches.size() == 1 && eq != std::string::npos) {
    return "option --" + matches.front() + " takes no value, got " +
           py_str_repr(body.substr(eq + 1));
  }
  // Cuts the argument after the name, so --foo=1 is reported as --foo.
  return "unknown option " + arg.substr(0, 2 + name.size());
}

}  // namespace

// Words what convert_option_value accepts so that it reads on after "must be". Choices are named
// in preference to bounds, although conversion checks both. An INTEGER row bounded by 1 and 65535
// gives "an integer from 1 to 65535". Callers leave flags out, as they have no wording here.
std::string option_requirement(const OptionDefinition& definition) {
  if (definition.kind == OptionKind::TEXT) {
    return definition.choices.empty() ? "text" : either_of(definition.choices);
  }
  if (!definition.choices.empty()) return either_of(definition.choices);
  const std::string noun = definition.kind == OptionKind::INTEGER ? "an integer" : "a number";
  if (definition.min && definition.max) {
    if (definition.min_exclusive) {
      return noun + " above " + bound_text(*definition.min) + " and at most " +
             bound_text(*definition.max);
    }
    return noun + " from " + bound_text(*definition.min) + " to " + bound_text(*definition.max);
  }
  if (definition.min) {
    return noun + (definition.min_exclusive ? " above " : " of at least ") +
           bound_text(*definition.min);
  }
  if (definition.max) return noun + " of at most " + bound_text(*definition.max);
  // "Finite" is said because conversion refuses NaN and infinities even on a row without bounds.
  return definition.kind == OptionKind::INTEGER ? noun : "a finite number";
}

// Checks run in the order parse, choices, bounds, and the first failure throws an OptionError
// naming the variable or option. Flags do not come through here; environment_value and read handle
// them directly.
OptionValue convert_option_value(const OptionDefinition& definition, std::string_view raw) {
  auto refuse = [&]() -> OptionError {
    return OptionError(subject_of(definition) + " must be " + option_requirement(definition) +
                       ", got " + py_str_repr(raw));
  };
  if (definition.kind == OptionKind::TEXT) {
    // Text must equal a choice exactly, including case. Without choices, any text passes, even an
    // empty one.
    if (!definition.choices.empty() &&
        std::find(definition.choices.begin(), definition.choices.end(), raw) ==
            definition.choices.end()) {
      throw refuse();
    }
    return std::string(raw);
  }
  double number = 0.0;
  OptionValue value;
  if (definition.kind == OptionKind::INTEGER) {
    auto parsed = parse_int(raw);
    if (!parsed) throw refuse();
    // The double serves only the comparisons below; `value` keeps the parsed integer itself.
    number = static_cast<double>(*parsed);
    value = *parsed;
  } else {
    auto parsed = parse_float(raw);
    // Not-a-number and infinities fit no setting.
    if (!parsed || !std::isfinite(*parsed)) throw refuse();
    number = *parsed;
    value = *parsed;
  }
  if (!definition.choices.empty()) {
    bool allowed =
        std::any_of(definition.choices.begin(), definition.choices.end(), [&](const auto& choice) {
          // Numeric choices are compared as numbers rather than as text, so on a non-integer row
          // the choice "1" also admits "1.0".
          auto option = parse_float(choice);
          return option && *option == number;
        });
    if (!allowed) throw refuse();
  }
  // With an exclusive minimum of 0, the value 0 is refused; otherwise only values below 0 are. The
  // maximum is inclusive in both cases.
  if (definition.min &&
      (definition.min_exclusive ? number <= *definition.min : number < *definition.min))
    throw refuse();
  if (definition.max && number > *definition.max) throw refuse();
  return value;
}

OptionParser::OptionParser(OptionProgram program, std::vector<OptionDefinition> definitions)
    : program_(std::move(program)), definitions_(std::move(definitions)) {}

// Uses the first row that reads the variable; an unset one gives monostate. A FLAG is true for
// exactly "1", so "true" reads as false. A NEGATED_FLAG is true for everything except "0",
// including empty text.
OptionValue OptionParser::environment_value(const Environment& env,
                                            std::string_view variable) const {
  for (const auto& definition : definitions_) {
    if (definition.env != variable) continue;
    auto it = env.find(definition.env);
    if (it == env.end()) return std::monostate{};
    if (definition.kind == OptionKind::FLAG) return it->second == "1";
    if (definition.kind == OptionKind::NEGATED_FLAG) return it->second != "0";
    // Must come before conversion, which would refuse empty text on a numeric row. Flags have
    // already returned, so this setting does not affect them.
    if (definition.empty_is_unset && it->second.empty()) return std::monostate{};
    try {
      return convert_option_value(definition, it->second);
    } catch (const OptionError& error) {
      // Rethrown under its own type with the same message, so a caller can tell a bad variable
      // from a bad argument.
      throw OptionEnvironmentError(error.what());
    }
  }
  // Asking for a variable that is in no row is a programming error, not a user error.
  throw std::logic_error("no option row reads " + std::string(variable));
}

// Entries come out in order of precedence: environment first, then arguments as given. Applying
// them in sequence lets the command line override the environment and a repeated option override
// its earlier use. `defaults` is needed only for the help text.
std::vector<std::pair<size_t, OptionValue>> OptionParser::read(
    const std::vector<std::string>& args, const Environment& env,
    const std::vector<std::string>& defaults) const {
  std::vector<std::pair<size_t, OptionValue>> out;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    // Unset variables add no entry, so the field they belong to is left alone. A monostate entry
    // here means a variable that is set but empty on an empty_is_unset row.
    if (definitions_[i].env.empty() || env.find(definitions_[i].env) == env.end()) continue;
    out.emplace_back(i, environment_value(env, definitions_[i].env));
  }

  std::vector<option> longopts;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    // Rows without an option name are skipped, but the codes still count them, so a code maps
    // straight back to an index in definitions_.
    if (definitions_[i].name.empty()) continue;
    // Distinct values keep getopt from merging look-alike candidates of an abbreviation.
    longopts.push_back({definitions_[i].name.c_str(),
                        is_flag(definitions_[i]) ? no_argument : required_argument, nullptr,
                        static_cast<int>(FIRST_ROW_CODE + i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the table by this all-zero entry.
  longopts.push_back({nullptr, 0, nullptr, 0});

  // getopt may reorder argv and takes non-const pointers, so it works on copies. All strings must
  // be in place before their addresses are taken, since growing the vector could move them.
  std::vector<std::string> storage;
  storage.push_back(program_.name);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());

  // Held until return because optind, optopt and optarg are read after each call. Exceptions
  // release it too.
  std::lock_guard<std::mutex> lock(getopt_mutex);
  optind = 0;  // full re-initialisation in glibc
  // Silences getopt's own messages on stderr; refusals are reported by exception instead.
  opterr = 0;
  for (;;) {
    // The leading colon makes a missing value return ':' rather than '?', which gives it a message
    // of its own.
    int code = getopt_long(argc, argv.data(), ":h", longopts.data(), nullptr);
    if (code == -1) break;
    if (code == 'h') throw OptionHelpRequested{help_text(defaults)};
    // After a long option, optind already points past it, so the argument just read is the one
    // before.
    std::string offending = optind > 0 && argv[optind - 1] ? argv[optind - 1] : "";
    // A refused short option leaves its character in optopt, while rows use codes from
    // FIRST_ROW_CODE up. Inside a cluster such as -xh, optind has not moved on yet, so the name is
    // rebuilt from the character.
    if (optopt != 0 && optopt < FIRST_ROW_CODE && offending.rfind("--", 0) != 0) {
      offending = std::string("-") + static_cast<char>(optopt);
    }
    if (code == ':') {
      std::string name = offending.rfind("--", 0) == 0 ? offending.substr(2) : offending;
      // Expands an abbreviation for the message: --po without a value is reported as --port when
      // that is the only match.
      auto matches = prefix_matches(definitions_, name.substr(0, name.find('=')));
      std::string shown = matches.size() == 1 ? "--" + matches.front() : offending;
      throw OptionError("option " + shown + " needs a value");
    }
    if (code == '?') {
      if (offending.rfind("--", 0) != 0) throw OptionError("unknown option " + offending);
      throw OptionError(refusal_message(definitions_, offending));
    }
    const size_t row = static_cast<size_t>(code - FIRST_ROW_CODE);
    const OptionDefinition& definition = definitions_[row];
    if (definition.kind == OptionKind::FLAG) {
      out.emplace_back(row, true);
    } else if (definition.kind == OptionKind::NEGATED_FLAG) {
      out.emplace_back(row, false);
    } else {
      out.emplace_back(row, convert_option_value(definition, optarg ? optarg : ""));
    }
  }
  // getopt leaves non-option arguments from optind on. None are accepted, and the first is named.
  if (optind < argc) throw OptionError("unexpected argument " + py_str_repr(argv[optind]));
  return out;
}

// Each bracketed item is passed as one word, so "[--port PORT]" is not split across lines.
// Continuation lines align under the first item.
std::string OptionParser::usage_line() const {
  const std::string prefix = "usage: " + program_.name + " ";
  std::vector<std::string> items = {"[-h]"};
  for (const auto& definition : definitions_) {
    if (definition.hidden || definition.name.empty()) continue;
    std::string item = "--" + definition.name;
    if (!is_flag(definition)) item += " " + metavar_of(definition);
    items.push_back("[" + item + "]");
  }
  return fill_lines(prefix, items, std::string(prefix.size(), ' '));
}

// `defaults` runs parallel to definitions_, one text per row, with empty text meaning no default
// to show.
std::string OptionParser::help_text(const std::vector<std::string>& defaults) const {
  std::string text = usage_line() + "\n\n" + program_.description + "\n";
  const std::string indent(HELP_COLUMN, ' ');
  auto line = [&](const std::string& invocation, const std::string& help) {
    std::string row = "  " + invocation;
    // Keeps at least two blanks before the help. "  --port PORT" has 13 characters and gets 11
    // blanks; an invocation too long for that moves its help to the next line.
    if (row.size() <= HELP_COLUMN - 2) {
      row += std::string(HELP_COLUMN - row.size(), ' ');
    } else {
      row += "\n" + indent;
    }
    text += fill_lines(row, split_ws(help), indent) + "\n";
  };
  auto described = [&](size_t i) {
    const OptionDefinition& definition = definitions_[i];
    std::string help = definition.help;
    std::vector<std::string> notes;
    // Flags and free text have no constraint worth stating.
    if (!is_flag(definition) &&
        !(definition.kind == OptionKind::TEXT && definition.choices.empty())) {
      notes.push_back(option_requirement(definition));
    }
    // Rows without an option name are already listed under their variable, so it is not repeated.
    if (!definition.env.empty() && !definition.name.empty())
      notes.push_back("environment " + definition.env);
    if (!defaults[i].empty()) notes.push_back("default " + defaults[i]);
    if (!notes.empty()) help += (help.empty() ? "(" : " (") + join(notes, "; ") + ")";
    return help;
  };
  text += "\noptions:\n";
  line("-h, --help", "show this help message and exit");
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const OptionDefinition& definition = definitions_[i];
    if (definition.hidden || definition.name.empty()) continue;
    std::string invocation = "--" + definition.name;
    if (!is_flag(definition)) invocation += " " + metavar_of(definition);
    line(invocation, described(i));
  }
  bool heading = false;
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const OptionDefinition& definition = definitions_[i];
    if (definition.hidden || !definition.name.empty()) continue;
    // The heading is written on reaching the first such row, so a table without any shows no empty
    // section.
    if (!heading) text += "\nenvironment only:\n";
    heading = true;
    line(definition.env, described(i));
  }
  return text;
}

std::string OptionParser::markdown_table(const std::vector<std::string>& defaults) const {
  std::string text =
      "| variable | option | meaning | accepted values | default |\n|---|---|---|---|---|\n";
  // An empty cell stays empty instead of becoming a pair of backticks.
  auto code = [](const std::string& item) { return item.empty() ? "" : "`" + item + "`"; };
  for (size_t i = 0; i < definitions_.size(); ++i) {
    const OptionDefinition& definition = definitions_[i];
    if (definition.hidden) continue;
    // A value is shown as code; a default described in words is not.
    const bool literal = definition.shown_default.empty() && !is_flag(definition);
    const bool checked = !is_flag(definition) &&
                         !(definition.kind == OptionKind::TEXT && definition.choices.empty());
    text += "| " + code(definition.env) + " | " +
            code(definition.name.empty() ? "" : "--" + definition.name) + " | " + definition.help +
            " | " + (checked ? option_requirement(definition) : "") + " | " +
            (literal ? code(defaults[i]) : defaults[i]) + " |\n";
  }
  return text;
}

std::string OptionParser::refusal_text(const std::string& message) const {
  return usage_line() + "\n" + program_.name + ": error: " + message + "\n";
}

namespace option_detail {

// The field's type picks the overload, and std::get throws std::bad_variant_access if the row's
// kind does not fit it. Plain fields cannot take monostate, so an empty_is_unset row needs an
// optional one.
void store(std::string& field, const OptionValue& value) { field = std::get<std::string>(value); }
void store(std::optional<std::string>& field, const OptionValue& value) {
  // A variable set to empty text clears the field, including a default it already held.
  if (std::holds_alternative<std::monostate>(value)) {
    field.reset();
  } else {
    field = std::get<std::string>(value);
  }
}
void store(long long& field, const OptionValue& value) { field = std::get<long long>(value); }
void store(int& field, const OptionValue& value) {
  field = static_cast<int>(std::get<long long>(value));
}
void store(std::optional<long long>& field, const OptionValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    field.reset();
  } else {
    field = std::get<long long>(value);
  }
}
void store(double& field, const OptionValue& value) { field = std::get<double>(value); }
void store(std::optional<double>& field, const OptionValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    field.reset();
  } else {
    field = std::get<double>(value);
  }
}
void store(bool& field, const OptionValue& value) {
  // An INTEGER row from 0 to 1 may set a switch too.
  field = std::holds_alternative<long long>(value) ? std::get<long long>(value) != 0
                                                   : std::get<bool>(value);
}

std::string show(const std::string& value) { return value; }
std::string show(const std::optional<std::string>& value) { return value.value_or(""); }
std::string show(long long value) { return std::to_string(value); }
std::string show(int value) { return std::to_string(value); }
// An unset optional shows as empty text, the form for which help_text leaves out its default note.
std::string show(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : "";
}
std::string show(double value) { return float_repr(value); }
std::string show(const std::optional<double>& value) { return value ? float_repr(*value) : ""; }
std::string show(bool value) { return value ? "on" : "off"; }

}  // namespace option_detail

// Starts a row; the functions below each take one by value and return it changed, so calls can be
// nested. An empty name makes the row environment-only, and an empty env makes it command-line
// only.
OptionDefinition option_definition(std::string name, std::string env, OptionKind kind,
                                   std::string help) {
  OptionDefinition definition;
  definition.name = std::move(name);
  definition.env = std::move(env);
  definition.kind = kind;
  definition.help = std::move(help);
  return definition;
}

OptionDefinition with_choices(OptionDefinition definition, std::vector<std::string> choices) {
  definition.choices = std::move(choices);
  return definition;
}

// Sets both bounds together, replacing earlier ones. A missing bound leaves that side open, and
// min_exclusive matters only when min is present.
OptionDefinition bounded(OptionDefinition definition, std::optional<double> min,
                         std::optional<double> max, bool min_exclusive) {
  definition.min = min;
  definition.max = max;
  definition.min_exclusive = min_exclusive;
  return definition;
}

// A non-empty text makes markdown_table print the row's default as words rather than as code.
OptionDefinition shown(OptionDefinition definition, std::string shown_default) {
  definition.shown_default = std::move(shown_default);
  return definition;
}

// Applies to the environment only; an empty value on the command line still goes through
// conversion.
OptionDefinition empty_is_unset(OptionDefinition definition) {
  definition.empty_is_unset = true;
  return definition;
}

// Hidden rows are left out of usage, help and the table but are still parsed, and they still count
// when an abbreviation is matched.
OptionDefinition hidden(OptionDefinition definition) {
  definition.hidden = true;
  return definition;
}

OptionDefinition with_metavar(OptionDefinition definition, std::string metavar) {
  definition.metavar = std::move(metavar);
  return definition;
}

}  // namespace kestrane
