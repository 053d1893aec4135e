// The HTML tokenizer, the page text and DuckDuckGo readers, the text cleaning and the
// excerpt selection over arbitrary input: nothing may throw, crash or hang, and the
// readers' invariants must hold. Input: query, a NUL byte, then the page.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/utf8.h"
#include "backend/core/duckduckgo_reader.h"
#include "backend/core/html_entities.h"
#include "backend/core/html_tokenizer.h"
#include "backend/core/page_excerpts.h"
#include "backend/core/page_text_reader.h"
#include "backend/core/search_text.h"

namespace {

using namespace kestrane;

void check(bool ok) {
  if (!ok) std::abort();
}

// Holds the tokenizer to its side of the handler contract: tag names, attribute names and data
// runs are non-empty when delivered. It keeps no state, so one instance serves a whole page.
class CountingHandler : public HtmlHandler {
 public:
  void handle_starttag(const std::string& tag, const HtmlAttributes& attrs) override {
    check(!tag.empty());
    for (const auto& attr : attrs) check(!attr.name.empty());
  }
  void handle_endtag(const std::string& tag) override { check(!tag.empty()); }
  void handle_data(const std::string& data) override { check(!data.empty()); }
};

// The tokenizer and the entity decoder get the raw bytes, while the readers and the cleaning get
// the sanitized page.
void run_all(std::string_view query, std::string_view raw_page) {
  CountingHandler counter;
  check(tokenize_html(raw_page, counter) <= raw_page.size());
  html_unescape(raw_page);

  const std::string page = sanitize_utf8(raw_page);
  PageTextParser text_reader;
  text_reader.feed(page);
  const auto& parts = text_reader.parts();
  check(text_reader.skip_depth() >= 0);
  check(parts.empty() || parts.front() != "\n");
  // Parts are non-empty and no two line feeds are adjacent: "a", "\n", "b" passes, "a", "\n", "\n"
  // aborts. The i == 0 test comes first so that i - 1 cannot wrap.
  for (size_t i = 0; i < parts.size(); ++i) {
    check(!parts[i].empty());
    check(i == 0 || !(parts[i] == "\n" && parts[i - 1] == "\n"));
  }
  const std::string text = text_reader.text();
  check(is_valid_utf8(text));

  DuckDuckGoHTMLParser result_reader;
  result_reader.feed(page);
  for (const SearchResult& result : result_reader.results()) {
    check(!result.title.empty() && !result.url.empty() && result.content.empty());
  }

  const std::string cleaned = clean_page_text(page);
  // Cleaning in pieces split before line feeds gives the same text.
  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    // Picks about a third of the line feeds, from position and page size alone, so a replay cuts
    // alike. In "ab\nc", i is 2 and 14 + 4 = 18 divides by 3, giving "ab" and "\nc": the line feed
    // opens the next piece.
    if (page[i] == '\n' && (i * 7 + page.size()) % 3 == 0) {
      pieces.push_back(std::string_view(page).substr(piece_start, i - piece_start));
      piece_start = i;
    }
  }
  // The tail is added unconditionally, so an empty page still gives one empty piece. The pieces
  // are views into page, which has to stay unchanged while they are used.
  pieces.push_back(std::string_view(page).substr(piece_start));
  check(clean_page_text_pieces(pieces) == cleaned);
  check(clean_text(page).find('\n') == std::string::npos);

  const std::string clean_query = sanitize_utf8(query);
  const std::string excerpt = relevant_page_excerpt(page, clean_query, "");
  check(cp_length(excerpt) <= PAGE_EXCERPT_CHARS);
  // A page that cleans to nothing must give no excerpt, whatever the query.
  check(!cleaned.empty() || excerpt.empty());

  const auto terms = excerpt_terms(clean_query);
  check(terms.size() <= 18);
  // The same terms serve as the full list and as the primary set.
  const TermSet primary(terms.begin(), terms.end());
  // Windows are checked against a length in code points; a byte length would be too lax for
  // non-ASCII text.
  const size_t length = cp_length(cleaned);
  const auto windows = relevant_excerpt_windows(cleaned, terms, primary);
  check(windows.size() <= 4);
  for (const auto& window : windows) {
    check(window.score >= 1 && window.start < window.end && window.end <= length);
  }
  check(cp_length(relevant_line_excerpt(cleaned, terms, primary)) <= PAGE_EXCERPT_CHARS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  // Input without a NUL still gets a fixed query, so the excerpt code has terms to work with. Only
  // the first NUL splits; later ones stay in the page.
  if (split == std::string_view::npos) {
    run_all("storm city", input);
  } else {
    run_all(input.substr(0, split), input.substr(split + 1));
  }
  return 0;
}
