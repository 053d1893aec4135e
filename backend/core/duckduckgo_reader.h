#pragma once

// Reads a DuckDuckGo HTML results page into search results (title, target URL, snippet)
// in page order. Results are recognised by class markers, their end by the nesting of
// div elements; the service's redirect links are unwrapped to the target address.
// One reader per results page, used by one thread.

#include <string>
#include <string_view>
#include <vector>

#include "backend/core/html_tokenizer.h"
#include "backend/core/search_types.h"

namespace kestrane {

// The service domain whose "/l/" redirect links are unwrapped.
inline constexpr std::string_view DUCKDUCKGO_DOMAIN = "duckduckgo.com";

class DuckDuckGoHTMLParser : public HtmlHandler {
 public:
  DuckDuckGoHTMLParser() = default;

  // Tokenizes the whole page without signalling its end: a result whose container is
  // still open when the page ends is not in results().
  void feed(std::string_view html);

  void handle_starttag(const std::string& tag, const HtmlAttributes& attrs) override;
  void handle_data(const std::string& data) override;
  void handle_endtag(const std::string& tag) override;
  bool keeps_attribute(std::string_view name) const override;

  // Closes the current result, keeping it when it has a title and a URL.
  void finish_result();

  const std::vector<SearchResult>& results() const { return results_; }

  // The target address behind a result link (references decoded once more; a
  // "//duckduckgo.com/l/?uddg=..." redirect gives its "uddg" value).
  static std::string clean_ddg_url(std::string_view url);
  // References decoded once, white space runs as one blank, ends trimmed.
  static std::string clean_text(std::string_view text);

 private:
  void reset_current();

  std::vector<SearchResult> results_;
  bool in_result_ = false;
  bool in_title_ = false;
  bool in_snippet_ = false;
  int result_div_depth_ = 0;
  std::vector<std::string> current_title_;
  std::vector<std::string> current_snippet_;
  std::string current_url_;
};

}  // namespace kestrane
