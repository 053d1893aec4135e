#pragma once

// String helpers with Python str semantics. "White space" is is_space (Python's 29
// code points); positions and sets are code points, results are UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane {

std::string strip(std::string_view s);
// The part of `s` that strip keeps, without a copy.
std::string_view strip_view(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strip any code point that occurs in `chars` (str.strip(chars)).
std::string strip_chars(std::string_view s, std::string_view chars);
std::string lstrip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);

// str.split() / str.rsplit() without a separator: runs of white space, no empty parts.
std::vector<std::string> split_ws(std::string_view s, int maxsplit = -1);
std::vector<std::string> rsplit_ws(std::string_view s, int maxsplit = -1);
// str.split(sep) / str.rsplit(sep); an empty sep throws std::invalid_argument like Python.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.partition / rpartition: {before, sep-or-empty, after}.
struct Partition {
  std::string before, sep, after;
};
Partition partition(std::string_view s, std::string_view sep);
Partition rpartition(std::string_view s, std::string_view sep);

std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// The first line break (as splitlines sees them) at or after `from`: its offset and its
// length in bytes, CRLF being one break; {npos, 0} when there is none.
std::pair<size_t, size_t> find_line_break(std::string_view s, size_t from = 0);
// " ".join(s.split())
std::string collapse_ws(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
// str.replace(from, to[, count]); an empty `from` inserts between code points like Python.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to,
                        long long count = -1);
// str.count(sub): non-overlapping occurrences; an empty sub counts code points + 1.
size_t count(std::string_view s, std::string_view sub);
std::string repeat(std::string_view s, long long n);
bool contains(std::string_view s, std::string_view sub);
// str.find / rfind in code points, -1 when absent.
long long find_cp(std::string_view s, std::string_view sub);
long long rfind_cp(std::string_view s, std::string_view sub);

// int(s): surrounding white space (not U+001C-U+001F), sign, Unicode decimal digits, single
// underscores between digits. nullopt on failure or when the value does not fit in long long.
std::optional<long long> parse_int(std::string_view s);
// float(s): also inf / infinity / nan in any case, Unicode digits, underscores.
std::optional<double> parse_float(std::string_view s);

// f"{n:,}"
std::string format_thousands(long long n);
// repr(s) of a Python str, quote choice and escapes as Python.
std::string py_str_repr(std::string_view s);
// The text as one line of a terminal message: control characters (C0, DEL, C1) and bytes
// that are no UTF-8 become \xNN escapes of their bytes, so a value cannot move the cursor,
// recolour the terminal or split the line; every other character stays as it is.
std::string escape_control_chars(std::string_view s);
// The text without explicit bidirectional controls (is_explicit_bidi_control), for text a
// page or terminal shows as a label (titles, captions), where one would reorder what the
// reader sees; the implicit marks stay.
// Everything else, invalid bytes included, stays as it is; the result holds no control,
// not even one that invalid bytes around a removed one would make.
std::string remove_explicit_bidi_controls(std::string_view s);

// Padding by code points like str.ljust / rjust / center / zfill.
std::string ljust(std::string_view s, size_t width, char32_t fill = U' ');
std::string rjust(std::string_view s, size_t width, char32_t fill = U' ');
std::string center(std::string_view s, size_t width, char32_t fill = U' ');

}  // namespace kestrane
