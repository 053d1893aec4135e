/*
 * Turns the loosely typed source numbers and yes-or-no answers in a model's JSON into strict
 * values. A value is walked recursively: lists and maps lead back into the same walk, text is
 * scanned for digit runs, and each number found passes one gate that filters, deduplicates and
 * caps it. Input that holds nothing usable gives an empty list or no flag.
 */
#include "backend/webanswer/review_values.h"

#include <algorithm>
#include <limits>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"

namespace kestrane {

namespace {

class SourceNumberCollector {
 public:
  bool full() const { return numbers_.size() >= MAX_SOURCE_NUMBERS; }

  void add(long long number) {
    // Zero and negative numbers are dropped here, and a repeated number keeps its first place: 2,
    // 1, 2 gives 2, 1.
    if (number <= 0 || full()) return;
    if (std::find(numbers_.begin(), numbers_.end(), number) != numbers_.end()) return;
    numbers_.push_back(number);
  }

  void visit(const Json& value) {
    if (full()) return;
    if (value.is_null() || value.is_boolean() || value.is_discarded()) return;
    // This test has to come before the signed one, which also accepts unsigned values; a number
    // above the signed maximum is dropped, not wrapped to a negative one.
    if (value.is_number_unsigned()) {
      const auto number = value.get<unsigned long long>();
      if (number <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        add(static_cast<long long>(number));
      }
      return;
    }
    if (value.is_number_integer()) {
      add(value.get<long long>());
      return;
    }
    if (value.is_array()) {
      for (const Json& member : value) {
        if (full()) return;
        visit(member);
      }
      return;
    }
    if (value.is_object()) {
      // The keys are read in this fixed order, whatever the map's own order: {"id": 7, "number":
      // 2} gives 2, then 7.
      for (const char* key : {"number", "source", "source_number", "id"}) {
        auto it = value.find(key);
        if (it != value.end()) visit(*it);
      }
      return;
    }
    visit_text(value.is_string() ? value.get_ref<const std::string&>() : py_str(value));
  }

  void visit_text(const std::string& text) {
    static const Regex DIGITS(R"(\d+)");
    DIGITS.for_each_match(text, [&](const RegexMatchView& run) {
      if (full()) return false;
      // Runs beyond the 64-bit range do not convert and are skipped.
      if (auto number = parse_int(run.group())) add(*number);
      return true;
    });
  }

  std::vector<long long> take() { return std::move(numbers_); }

 private:
  std::vector<long long> numbers_;
};

}  // namespace

std::vector<long long> parse_source_numbers(const Json& value) {
  SourceNumberCollector collector;
  collector.visit(value);
  return collector.take();
}

Json source_numbers_json(const std::vector<long long>& numbers) {
  Json out = Json::array();
  for (long long number : numbers) out.push_back(number);
  return out;
}

std::optional<bool> parse_optional_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  const std::string word = to_lower(strip(value.get_ref<const std::string&>()));
  if (word == "yes" || word == "true" || word == "1") return true;
  if (word == "false" || word == "no" || word == "0") return false;
  return std::nullopt;
}

Json optional_bool_json(const Json& value) {
  // The test is for presence, not for the value, so a parsed false stays false and does not become
  // null.
  auto flag = parse_optional_bool(value);
  return flag ? Json(*flag) : Json();
}

}  // namespace kestrane
