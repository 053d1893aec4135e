/*
 * Gives Json values Python's rules for truth, text and rounding. Lookups end in one shared null,
 * so callers can chain get, truthy and text_of without testing for missing keys. Text goes through
 * the recursive append_py, which hands floats to float_repr; that function lays out the shortest
 * digits by hand. py_round works on printed decimal digits and parses the result back with
 * read_decimal, so scaling by powers of ten adds no error of its own. Apart from the constant
 * null, no state is kept between calls.
 */
#include "backend/common/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "backend/common/text.h"

namespace kestrane {
namespace {

// Static storage lets get and first_truthy return this by reference after they have finished.
const Json& null_value() {
  static const Json null_json;
  return null_json;
}

// The flag matters only for the outermost value, since the recursive calls pass true. With false,
// the string a comes out bare, but an array holding it gives ['a'].
void append_py(std::string& out, const Json& v, bool quote_strings) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += float_repr(v.get<double>());
      break;
    case Json::value_t::string:
      if (quote_strings) {
        out += py_str_repr(v.get_ref<const std::string&>());
      } else {
        out += v.get_ref<const std::string&>();
      }
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_py(out, item, true);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_str_repr(key);
        out += ": ";
        append_py(out, item, true);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: {
      // Not produced by the program; shown like a list of byte values.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<int>(b));
      }
      out += ']';
      break;
    }
  }
}

// Reads back a decimal text written by printf or by us ("123.45", "-7e3").
double read_decimal(std::string text) {
  // printf follows LC_NUMERIC; the decimal point may not be '.'.
  for (char& c : text) {
    if (!(c >= '0' && c <= '9') && c != '-' && c != 'e' && c != '+') c = '.';
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // Rounding up can pass the largest double: 1.7e308 with ndigits -308 arrives as "2e308".
  // from_chars then stores nothing and d would stay 0, so the sign picks the infinity.
  if (r.ec == std::errc::result_out_of_range) {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  }
  return d;
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN compares unequal: true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

// The result may point into obj, so it is valid only while obj lives and that element stays in
// place. A stored null and an absent key look the same to the caller.
const Json& get(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return null_value();
  auto it = obj.find(key);
  return it == obj.end() ? null_value() : *it;
}

// Present but falsy values are passed over: with a = "", b = 0 and c = "x", asking for a, b, c
// gives "x". If none is truthy the result is null, not the last value seen.
const Json& first_truthy(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& v = get(obj, key);
    if (truthy(v)) return v;
  }
  return null_value();
}

long long int_of(const Json& value, long long fallback) {
  // Must come before the is_number_integer test, which also accepts unsigned numbers. Without it
  // 9223372036854775808 would turn negative instead of giving the fallback.
  if (value.is_number_unsigned()) {
    const auto number = value.get<unsigned long long>();
    return number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? fallback
               : static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  return fallback;
}

// Zero, false and empty containers give "" here, although py_str alone would write "0", "False" or
// "[]".
std::string text_of(const Json& value) {
  if (!truthy(value)) return "";
  return py_str(value);
}

bool text_field_is(const Json& obj, std::string_view key, std::string_view expected) {
  const Json& value = get(obj, key);
  // The type test has to come first, because get_ref throws when the value is not a string.
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

std::string py_str(const Json& value) {
  std::string out;
  append_py(out, value, false);
  return out;
}

std::string py_repr(const Json& value) {
  std::string out;
  append_py(out, value, true);
  return out;
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Negative zero equals 0.0, so only the sign bit tells the two apart.
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";

  // Shortest round-trip digits, e.g. "-1.2345e+06".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus and would leave exponent at 0.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  // For -1.2345e+06 the digits are "12345", exponent is 6 and point is 7. Two zeros are then
  // appended, giving -1234500.0.
  int point = exponent + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // Plain layout covers exponents -4 to 15. 0.0001 has point -3, so three zeros go before its
  // digit; 1e-05 has point -4 and takes the exponent form, as does 1e16 with point 17.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int mag = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1e-05.
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
  return out;
}

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // The bounds CPython uses: beyond them the result is x itself or a signed zero.
  if (ndigits > 323) return x;
  // Multiplying keeps the sign, so a negative x gives -0.0.
  if (ndigits < -308) return 0.0 * x;

  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded half-even at the last place.
    char small[64];
    int len = std::snprintf(small, sizeof small, "%.*f", ndigits, x);
    if (len < 0) return x;
    // snprintf returns the full length even when it had to cut the text. 1e300 with two decimals
    // needs 304 characters, so it is printed again into a string of the right size.
    if (static_cast<size_t>(len) < sizeof small) return read_decimal(small);
    std::string big(static_cast<size_t>(len) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", ndigits, x);
    big.resize(static_cast<size_t>(len));
    return read_decimal(big);
  }

  // Rounding to tens, hundreds, ...: the integer part is exact in "%.0f"; the fraction
  // only matters to break an exact half.
  double int_part = 0;
  // The sign is set aside here and put back in the final text, so the digit work below sees only
  // digits.
  double fraction = std::modf(std::fabs(x), &int_part);
  std::string digits(400, '\0');
  int len = std::snprintf(digits.data(), digits.size(), "%.0f", int_part);
  if (len < 0) return x;
  digits.resize(static_cast<size_t>(len));
  size_t k = static_cast<size_t>(-ndigits);
  // Zeros in front keep at least one digit in kept. For 7 with k = 2 the text becomes "007", split
  // into "0" and "07".
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  std::string kept = digits.substr(0, digits.size() - k);
  std::string dropped = digits.substr(digits.size() - k);
  // "50...0" as long as `dropped`, built without string concatenation or insert: g++ 12
  // reports a false -Wrestrict for those here at -O3.
  std::string half(k, '0');
  half[0] = '5';
  int cmp = dropped.compare(half);
  // Both strings have k digits, so text order is number order. To hundreds, 250 stays at 200
  // because 2 is even, 350 goes to 400, and 250.5 goes to 300 because its fraction breaks the tie.
  bool up = cmp > 0 || (cmp == 0 && (fraction != 0.0 || (kept.back() - '0') % 2 == 1));
  if (up) {
    size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] == '9') {
        kept[i] = '0';
      } else {
        ++kept[i];
        break;
      }
      // The carry ran through every digit: 996 to tens keeps "99", which becomes "00" and then
      // "100", read back as 1000.
      if (i == 0) kept.insert(kept.begin(), '1');
    }
  }
  std::string text = (std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(k);
  return read_decimal(text);
}

long long py_round_int(double x) {
  if (std::isnan(x)) return 0;
  double r = std::nearbyint(x);  // the default rounding mode: ties to even
  // The largest long long has no exact double, so the test is against 2^63. The lower bound itself
  // fits, hence the strict comparison there. Casting a value outside the range would be undefined,
  // and infinities end here too.
  if (r >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(r);
}

}  // namespace kestrane
