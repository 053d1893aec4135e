#pragma once

// Dynamic values over Json with Python's semantics: truthiness, str()/repr() text
// forms, float repr and round().

#include <initializer_list>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// False for null, false, 0, 0.0, "", [] and {}; NaN and the string "false" are true.
bool truthy(const Json& value);

// obj[key], or a shared null when obj is not an object or lacks the key. Never throws.
const Json& get(const Json& obj, std::string_view key);
// The first of the keys whose value is truthy, else a shared null.
const Json& first_truthy(const Json& obj, std::initializer_list<std::string_view> keys);

// A JSON integer that fits in 64 signed bits; `fallback` for anything else (booleans,
// floats, texts, null, absent). Never throws.
long long int_of(const Json& value, long long fallback = 0);

// Falsy → ""; a string is itself; anything else its py_str form.
std::string text_of(const Json& value);
// obj[key] is a JSON string equal to `expected`.
bool text_field_is(const Json& obj, std::string_view key, std::string_view expected);
// Python str(): None, True/False, ints, float repr, lists/dicts as repr with quoted strings.
std::string py_str(const Json& value);
// Python repr(): as py_str, but a top-level string is quoted too.
std::string py_repr(const Json& value);

// Shortest round-trip text in Python's layout: 12.0, 0.0001, 1e-05, 1e+16,
// 1000000000000000.0, inf, -inf, nan.
std::string float_repr(double x);

// Python round(x, ndigits): half-even on the exact binary value (round(2.675, 2) = 2.67).
// inf/nan come back unchanged.
double py_round(double x, int ndigits);
// Python round(x): nearest integer, ties to even; nan gives 0 and out-of-range values
// saturate.
long long py_round_int(double x);

}  // namespace kestrane
