#pragma once
// A program's settings described by one table: each row names a command-line option, its
// environment variable, its type, the values it accepts and its help. Parsing, the help text
// and the documentation table all come from the rows, and one row converts a value from
// either source, so the command line and the environment accept and refuse the same values
// with the same message.
//
// Environment values are read first, then the arguments (getopt_long: unique prefixes,
// "--name=value", the last occurrence wins). A program keeps its own table; this file knows
// nothing of any program.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "backend/common/environment.h"

namespace kestrane {

enum class OptionKind {
  TEXT,
  INTEGER,
  REAL,
  FLAG,          // "--name" turns it on; from the environment on only for "1"
  NEGATED_FLAG,  // "--name" turns it off; from the environment off only for "0"
};

struct OptionDefinition {
  std::string name;  // command-line option without "--"; empty: environment only
  std::string env;   // environment variable; empty: command line only
  OptionKind kind = OptionKind::TEXT;
  std::string help;
  // TEXT: the only values accepted. INTEGER/REAL: the only numbers accepted (e.g. "4", "8").
  std::vector<std::string> choices;
  std::optional<double> min;  // INTEGER/REAL bounds, inclusive unless min_exclusive
  std::optional<double> max;
  bool min_exclusive = false;
  bool empty_is_unset = false;  // an empty environment value means "not set"
  std::string metavar;          // default: the variable's name, or the choices
  std::string shown_default;    // help and docs text for the default when its value does not say it
  bool hidden = false;          // left out of the help, the usage line and the docs table
};

// One converted value; monostate is "not set".
using OptionValue = std::variant<std::monostate, bool, long long, double, std::string>;

// A refused value or a malformed command line; what() is the plain message. The process ends
// with status 2.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refused environment value; a program may end with another status for it than for a
// refused argument.
class OptionEnvironmentError : public OptionError {
 public:
  using OptionError::OptionError;
};

// -h / --help was given; the help text is built but not printed.
struct OptionHelpRequested {
  std::string text;
};

struct OptionProgram {
  std::string name;
  std::string description;
};

// The table-independent engine: everything that needs no access to the target object.
class OptionParser {
 public:
  OptionParser(OptionProgram program, std::vector<OptionDefinition> definitions);

  const OptionProgram& program() const { return program_; }
  const std::vector<OptionDefinition>& definitions() const { return definitions_; }

  // (row, value) pairs in the order they apply: environment first, then the arguments.
  // Throws OptionError for the first refused value, OptionHelpRequested for -h / --help
  // (after the environment has been checked). `defaults` (one text per row) feed the help.
  std::vector<std::pair<size_t, OptionValue>> read(const std::vector<std::string>& args,
                                                   const Environment& env,
                                                   const std::vector<std::string>& defaults) const;
  // The row of an environment variable's value: monostate when unset; throws
  // OptionEnvironmentError.
  OptionValue environment_value(const Environment& env, std::string_view variable) const;

  std::string usage_line() const;
  std::string help_text(const std::vector<std::string>& defaults) const;
  // "| variable | option | meaning | accepted values | default |" and one line per visible row.
  std::string markdown_table(const std::vector<std::string>& defaults) const;
  // The usage line and "<program>: error: <message>", as printed for a refusal.
  std::string refusal_text(const std::string& message) const;

 private:
  OptionProgram program_;
  std::vector<OptionDefinition> definitions_;
};

// What a row's value must be, as its refusal says it ("an integer from 0 to 65535").
std::string option_requirement(const OptionDefinition& definition);
// A value from either source converted and checked against the row (not for flags).
OptionValue convert_option_value(const OptionDefinition& definition, std::string_view raw);

// --- binding rows to the fields of a settings object -----------------------------------------

namespace option_detail {

void store(std::string& field, const OptionValue& value);
void store(std::optional<std::string>& field, const OptionValue& value);
void store(long long& field, const OptionValue& value);
void store(int& field, const OptionValue& value);
void store(std::optional<long long>& field, const OptionValue& value);
void store(double& field, const OptionValue& value);
void store(std::optional<double>& field, const OptionValue& value);
void store(bool& field, const OptionValue& value);

std::string show(const std::string& value);
std::string show(const std::optional<std::string>& value);
std::string show(long long value);
std::string show(int value);
std::string show(const std::optional<long long>& value);
std::string show(double value);
std::string show(const std::optional<double>& value);
std::string show(bool value);

}  // namespace option_detail

// Builders for a table's rows: the basics, then one property each.
OptionDefinition option_definition(std::string name, std::string env, OptionKind kind,
                                   std::string help = "");
OptionDefinition with_choices(OptionDefinition definition, std::vector<std::string> choices);
OptionDefinition bounded(OptionDefinition definition, std::optional<double> min,
                         std::optional<double> max = {}, bool min_exclusive = false);
OptionDefinition shown(OptionDefinition definition, std::string shown_default);
OptionDefinition empty_is_unset(OptionDefinition definition);
OptionDefinition hidden(OptionDefinition definition);
OptionDefinition with_metavar(OptionDefinition definition, std::string metavar);

template <class T>
struct OptionRow {
  OptionDefinition definition;
  // Empty for a row whose owner reads it through environment_value().
  std::function<void(T&, const OptionValue&)> store;
  std::function<std::string(const T&)> show;
};

// A row that sets `member` of T (or of a base of T).
template <class T, class F, class C>
OptionRow<T> option_field(OptionDefinition definition, F C::*member) {
  static_assert(std::is_base_of_v<C, T>);
  return {std::move(definition),
          [member](T& target, const OptionValue& value) {
            option_detail::store(static_cast<C&>(target).*member, value);
          },
          [member](const T& target) {
            return option_detail::show(static_cast<const C&>(target).*member);
          }};
}

// A row read by its owner through OptionTable::environment_value().
template <class T>
OptionRow<T> option_reading(OptionDefinition definition) {
  return {std::move(definition), nullptr, nullptr};
}

// Appends the rows of a base's settings, for a settings type built on that base.
template <class T, class B>
void append_option_rows(std::vector<OptionRow<T>>& rows, std::vector<OptionRow<B>> base_rows) {
  static_assert(std::is_base_of_v<B, T>);
  for (auto& row : base_rows) {
    OptionRow<T> adapted{std::move(row.definition), nullptr, nullptr};
    if (row.store) {
      adapted.store = [store = std::move(row.store)](T& target, const OptionValue& value) {
        store(target, value);
      };
    }
    if (row.show) {
      adapted.show = [show = std::move(row.show)](const T& target) { return show(target); };
    }
    rows.push_back(std::move(adapted));
  }
}

template <class T>
class OptionTable {
 public:
  OptionTable(OptionProgram program, std::vector<OptionRow<T>> rows)
      : parser_(std::move(program), specs_of(rows)), rows_(std::move(rows)) {}

  // `start` holds the defaults; environment values, then arguments, are applied over it.
  T parse(const std::vector<std::string>& args, const Environment& env, T start) const {
    for (auto& [row, value] : parser_.read(args, env, defaults_of(start))) {
      if (rows_[row].store) rows_[row].store(start, value);
    }
    return start;
  }

  OptionValue environment_value(const Environment& env, std::string_view variable) const {
    return parser_.environment_value(env, variable);
  }
  std::string usage_line() const { return parser_.usage_line(); }
  std::string help_text(const T& defaults) const {
    return parser_.help_text(defaults_of(defaults));
  }
  std::string markdown_table(const T& defaults) const {
    return parser_.markdown_table(defaults_of(defaults));
  }
  std::string refusal_text(const std::string& message) const {
    return parser_.refusal_text(message);
  }
  const OptionParser& parser() const { return parser_; }

 private:
  static std::vector<OptionDefinition> specs_of(const std::vector<OptionRow<T>>& rows) {
    std::vector<OptionDefinition> definitions;
    for (const auto& row : rows) definitions.push_back(row.definition);
    return definitions;
  }
  std::vector<std::string> defaults_of(const T& defaults) const {
    std::vector<std::string> out;
    for (const auto& row : rows_) {
      out.push_back(!row.definition.shown_default.empty() ? row.definition.shown_default
                    : row.show                            ? row.show(defaults)
                                                          : "");
    }
    return out;
  }

  OptionParser parser_;
  std::vector<OptionRow<T>> rows_;
};

}  // namespace kestrane
