#pragma once

// Source numbers and yes-or-no fields as the model writes them in a result review.

#include <optional>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t MAX_SOURCE_NUMBERS = 8;

// At most 8 distinct positive numbers, in the order first met, from a number, a string
// ("[2]", "1, 3", "S2"), a list, or a map's "number"/"source"/"source_number"/"id" values.
// A digit run too large for a 64-bit integer cannot be a source number and is skipped.
std::vector<long long> parse_source_numbers(const Json& value);
Json source_numbers_json(const std::vector<long long>& numbers);

// true / false for booleans and for "yes", "true", "1" / "no", "false", "0" (trimmed, any
// case); nullopt for anything else, numbers included.
std::optional<bool> parse_optional_bool(const Json& value);
// The same as a JSON value: true, false or null.
Json optional_bool_json(const Json& value);

}  // namespace kestrane
