#pragma once
// Search-request lines a model writes when a repetition penalty lowers the very tokens of its
// marker: each still carries "WEB_SEARCH" or "NO_SEARCH" and a colon, none reads as a tool
// line.
#include <string>
#include <vector>

namespace kestrane::testing {

inline std::vector<std::string> stuttered_search_lines(const std::string& query) {
  const std::string object = "{\"query\":\"" + query + "\"}";
  std::vector<std::string> lines;
  for (const std::string word : {"WEB", "NO"}) {
    lines.push_back(word + word + "_SEARCH: " + object);
    lines.push_back(word + "_" + word + "_SEARCH: " + object);
    lines.push_back(word + "_SEARCH_SEARCH: " + object);
    lines.push_back(word + "_SEARCH: {\": " + object);
  }
  return lines;
}

// The line cut into pieces of `size` bytes, as a model streams it (ASCII lines only).
inline std::vector<std::string> streamed_pieces(const std::string& line, size_t size = 5) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < line.size(); at += size) pieces.push_back(line.substr(at, size));
  return pieces;
}

}  // namespace kestrane::testing
