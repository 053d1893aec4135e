#pragma once

// Strict reading of the installer's JSON records: required members, exact JSON types and
// 64-bit integers that are integral JSON numbers in range (never booleans, fractions or
// texts). Failures name the coding path of the member ("payloads[1].installed_files[0]").

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

class JsonDecodingError : public std::runtime_error {
 public:
  JsonDecodingError(std::string codingPath, std::string reason);
  const std::string& codingPath() const { return codingPath_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string codingPath_;
  std::string reason_;
};

// Parses a whole document: valid UTF-8, standard JSON (no NaN or Infinity). Throws
// JsonDecodingError.
Json parseStrictJson(std::string_view bytes);

// Reads the members of one JSON object; unknown members are ignored. The object must stay
// alive and unchanged while the reader is used.
class StrictObjectReader {
 public:
  // Throws when `value` is not an object.
  StrictObjectReader(const Json& value, std::string path);

  std::string text(const char* key) const;
  std::int64_t integer(const char* key) const;
  // A missing member and null both give no value.
  std::optional<std::string> optionalText(const char* key) const;
  std::optional<std::int64_t> optionalInteger(const char* key) const;
  const Json& array(const char* key) const;
  std::vector<std::string> textArray(const char* key) const;
  // Fails unless the object's member names are exactly `names`.
  void requireExactMembers(const std::vector<std::string>& names, const std::string& reason) const;

  // The coding path of a member, and of an array element.
  std::string member(const char* key) const;
  static std::string element(const std::string& arrayPath, size_t index);

  [[noreturn]] static void fail(const std::string& path, const std::string& reason);

 private:
  const Json& required(const char* key) const;
  std::string asText(const Json& value, const std::string& path) const;
  std::int64_t asInteger(const Json& value, const std::string& path) const;

  const Json& value_;
  std::string path_;
};

}  // namespace kestrane
