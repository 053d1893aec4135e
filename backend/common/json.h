#pragma once

// JSON text in the exact forms of Python's json module: a writer byte-equal to
// json.dumps and a never-throwing reader with json.loads / raw_decode behaviour
// (duplicate keys, NaN/Infinity, error texts with code-point positions).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrane {

// The one dynamic value type of the program: keys keep their insertion order.
using Json = nlohmann::ordered_json;

struct JsonDumpOptions {
  int indent = -1;         // < 0: one line; >= 0: that many blanks per level
  bool sort_keys = false;  // by code point, at every depth
  bool ensure_ascii = true;
  // Python's `separators`; null keeps its defaults: ", " / ": " on one line, "," / ": "
  // when indented.
  const char* item_separator = nullptr;
  const char* key_separator = nullptr;
};

// Never throws. Floats as Python repr (12.0, 1e-05, 1e+16), NaN/Infinity/-Infinity as
// such; invalid UTF-8 in strings is written as U+FFFD, a lone surrogate (WTF-8, as the
// reader keeps it) as its \udxxx escape under ensure_ascii.
std::string json_dumps(const Json& value, const JsonDumpOptions& options = {});

struct JsonReadOptions {
  bool allow_nan = true;  // NaN, Infinity, -Infinity as numbers
  bool reject_duplicate_keys = false;
  bool strict = true;      // control characters below U+0020 refused inside strings
  size_t max_depth = 512;  // nested arrays/objects; deeper input is an error
  // The line/column/char part of an error counts from the start of the text, so it costs
  // as much as the text is long. Without it `error` holds the bare message (e.g.
  // "Expecting value") and error_pos is still set; for callers that only need ok or not.
  bool want_error_text = true;
  // A lone surrogate escape ("\ud800") reads as U+FFFD instead of its WTF-8 bytes, so the
  // value is valid UTF-8 (for text from outside that is stored or shown to the model).
  bool replace_lone_surrogates = false;
};

struct JsonParse {
  bool ok = false;
  Json value;
  size_t end = 0;        // byte offset just past the value
  std::string error;     // e.g. "Expecting value: line 1 column 1 (char 0)"
  size_t error_pos = 0;  // byte offset of the error
};

// One value starting exactly at byte `pos` (no leading white space skipped); trailing
// text is ignored. A repeated key keeps its first position and takes its last value
// (unless reject_duplicate_keys); 1e400 reads as inf; integers beyond 64 bits read as
// floats; lone surrogate escapes are kept as WTF-8 bytes (unless replace_lone_surrogates).
// Never throws.
JsonParse json_raw_decode(std::string_view text, size_t pos = 0,
                          const JsonReadOptions& options = {});

// The whole text as one value, white space allowed around it ("Extra data" otherwise).
JsonParse json_loads(std::string_view text, const JsonReadOptions& options = {});

}  // namespace kestrane
