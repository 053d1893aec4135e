/*
 * Parses JSON bytes and reads typed members out of objects, turning each mismatch into a
 * JsonDecodingError that says where it happened. The public readers look a member up, then pass it
 * with its path to asText or asInteger, which check the type before converting. Nested objects get
 * a reader of their own, whose starting path comes from member or element.
 */
#include "desktop/installer/strict_json.h"

#include <limits>
#include <set>
#include <utility>

#include "backend/common/utf8.h"

namespace kestrane {

// The base class is built first, while both parameters are still intact; only then are they moved
// into the members. With a path the message reads like "typeMismatch: expected a string (at
// stage)".
JsonDecodingError::JsonDecodingError(std::string codingPath, std::string reason)
    : std::runtime_error(codingPath.empty() ? reason : reason + " (at " + codingPath + ")"),
      codingPath_(std::move(codingPath)),
      reason_(std::move(reason)) {}

Json parseStrictJson(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    StrictObjectReader::fail("", "dataCorrupted: the data is not valid UTF-8");
  }
  JsonReadOptions options;
  options.allow_nan = false;
  JsonParse parsed = json_loads(bytes, options);
  if (!parsed.ok) {
    StrictObjectReader::fail("", "dataCorrupted: the data is not valid JSON: " + parsed.error);
  }
  return std::move(parsed.value);
}

StrictObjectReader::StrictObjectReader(const Json& value, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) fail(path_, "typeMismatch: expected an object");
}

void StrictObjectReader::fail(const std::string& path, const std::string& reason) {
  throw JsonDecodingError(path, reason);
}

std::string StrictObjectReader::member(const char* key) const {
  return path_.empty() ? std::string(key) : path_ + "." + key;
}

std::string StrictObjectReader::element(const std::string& arrayPath, size_t index) {
  return arrayPath + "[" + std::to_string(index) + "]";
}

const Json& StrictObjectReader::required(const char* key) const {
  auto it = value_.find(key);
  if (it == value_.end()) {
    // Reported at the path of the enclosing object, with the absent key named in the text.
    fail(path_, std::string("keyNotFound: no value for key \"") + key + "\"");
  }
  return *it;
}

std::string StrictObjectReader::asText(const Json& value, const std::string& path) const {
  if (!value.is_string()) fail(path, "typeMismatch: expected a string");
  return value.get<std::string>();
}

std::int64_t StrictObjectReader::asInteger(const Json& value, const std::string& path) const {
  // Handled before the signed case so that 9223372036854775808, one above the Int64 maximum, is
  // refused rather than converted.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(path, "dataCorrupted: number does not fit in Int64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A number held as floating point is refused even if its value is whole, such as 1.0.
  if (value.is_number_float()) fail(path, "dataCorrupted: number is not an Int64");
  fail(path, "typeMismatch: expected an Int64 number");
}

std::string StrictObjectReader::text(const char* key) const {
  return asText(required(key), member(key));
}

std::int64_t StrictObjectReader::integer(const char* key) const {
  return asInteger(required(key), member(key));
}

std::optional<std::string> StrictObjectReader::optionalText(const char* key) const {
  auto it = value_.find(key);
  // Only absence and null are forgiven; a value of the wrong type still fails in asText.
  if (it == value_.end() || it->is_null()) return std::nullopt;
  return asText(*it, member(key));
}

std::optional<std::int64_t> StrictObjectReader::optionalInteger(const char* key) const {
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return std::nullopt;
  return asInteger(*it, member(key));
}

const Json& StrictObjectReader::array(const char* key) const {
  const Json& found = required(key);
  if (!found.is_array()) fail(member(key), "typeMismatch: expected an array");
  return found;
}

std::vector<std::string> StrictObjectReader::textArray(const char* key) const {
  const Json& items = array(key);
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size(); ++i)
    out.push_back(asText(items[i], element(member(key), i)));
  return out;
}

void StrictObjectReader::requireExactMembers(const std::vector<std::string>& names,
                                             const std::string& reason) const {
  // Comparing sets makes order and repeats in `names` irrelevant, while one missing or one
  // additional member is enough to fail.
  const std::set<std::string> expected(names.begin(), names.end());
  std::set<std::string> present;
  for (auto it = value_.begin(); it != value_.end(); ++it) present.insert(it.key());
  if (present != expected) fail(path_, reason);
}

}  // namespace kestrane
