#pragma once
// Tool lines a model writes that are no request, and prose beside them. First the search-request
// lines a model writes when a repetition penalty lowers the very tokens of its marker: each
// still carries "WEB_SEARCH" or "NO_SEARCH" and a colon, none reads as a request.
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

// An answer that opens with tool text no reader takes as a request (broken JSON, a bare
// decision), and what is left of it once its tool text is dropped: an object that is never
// closed takes the rest of the text.
struct ToolLineAnswer {
  std::string text;
  std::string without_tool_text;
};

inline std::vector<ToolLineAnswer> unreadable_tool_line_answers() {
  return {
      {"WEB_SEARCH: {\"query\":\"x\"\nSome text [1].", ""},
      {"WEB_SEARCH: {\"query\"\n\nThe answer [1].", ""},
      {"WEB_SEARCH: {" + std::string(800, 'a'), ""},
      {"WEB_SEARCH\nThe answer [1].", "The answer [1]."},
      {"WEB_SEARCH SYNTHESIS\nThe answer [1].", "The answer [1]."},
      {"WEB_SEARCH", ""},
      {"NO_SEARCH", ""},
  };
}

// Prose that names a search word inside a line, inside a longer token or in a call: an
// answer like any other. Each cites record 1.
inline std::vector<std::string> prose_beside_search_words() {
  return {
      "Define it as `def web_search(query):` and call it [1].",
      "The flag is KESTRANE_WEB_SEARCH: set it to 1 [1].",
      "EnableWeb_Search(true): turns it on [1].",
      "Arduino_search(): lists the boards [1].",
      "Call it like this [1]:\nweb_search(\"q\")",
      "No, it is not [1].",
  };
}

// Answers that hold tool text as a block, or code like it, as the final answer or the answer
// without a search writes them, and what is saved of them there: the pieces of a token before
// a request, a request whose object goes on past its line, and a code block (saved as written).
struct ToolTextBlock {
  std::string text;
  std::string final_answer;    // "" when the final answer asks for a search
  std::string without_search;  // "" when nothing is left of it
};

inline std::vector<ToolTextBlock> tool_text_blocks(const std::string& query) {
  const std::string object = "{\"query\": \"" + query + "\"}";
  const std::string code = "Set it like this [1]:\n```py\nWEB_SEARCH: true\n\n```";
  return {
      {"WEB\nWEB_SEARCH: " + object, "", ""},
      {"NO\nWEB_SEARCH: " + object, "", ""},
      {"WEB_SEARCH:\n" + object, "", ""},
      {"WEB_SEARCH: {\n\"query\": \"" + query + "\"}\nThe answer [1].", "", "The answer [1]."},
      {code, code, code},
  };
}

// The line cut into pieces of `size` bytes, as a model streams it (ASCII lines only).
inline std::vector<std::string> streamed_pieces(const std::string& line, size_t size = 5) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < line.size(); at += size) pieces.push_back(line.substr(at, size));
  return pieces;
}

}  // namespace kestrane::testing
