/*
 * Collects search results from a DuckDuckGo HTML page through the tag and text handlers the
 * tokenizer drives. A result opens at its div, gathers title, link and snippet in shared current
 * fields, and is finished when its div depth returns to zero or the next result starts. Redirect
 * links are unwrapped to their target on the way.
 */
#include "backend/core/duckduckgo_reader.h"

#include "backend/common/text.h"
#include "backend/common/url_codec.h"
#include "backend/core/html_entities.h"
#include "backend/core/search_text.h"

namespace kestrane {
namespace {

// The value of the last attribute called `name`; "" when absent or written without one.
std::string attribute(const HtmlAttributes& attrs, std::string_view name) {
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->name == name) return it->value.value_or("");
  }
  return "";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void DuckDuckGoHTMLParser::feed(std::string_view html) { tokenize_html(html, *this); }

void DuckDuckGoHTMLParser::reset_current() {
  in_result_ = false;
  in_title_ = false;
  in_snippet_ = false;
  result_div_depth_ = 0;
  current_title_.clear();
  current_snippet_.clear();
  current_url_.clear();
}

void DuckDuckGoHTMLParser::handle_starttag(const std::string& tag, const HtmlAttributes& attrs) {
  const std::string class_name = attribute(attrs, "class");
  if (tag == "div" && contains(class_name, "result") &&
      (contains(class_name, "results_links") || contains(class_name, "web-result"))) {
    // A result still open here is finished first, or the reset would lose it.
    if (in_result_) finish_result();
    reset_current();
    in_result_ = true;
    result_div_depth_ = 1;
    return;
  }
  // Counts inner divs, the snippet's own too, since each closing div lowers the depth: 1, 2, 1,
  // then 0 at the result's end.
  if (in_result_ && tag == "div") ++result_div_depth_;
  if (in_result_ && tag == "a" && contains(class_name, "result__a")) {
    in_title_ = true;
    current_title_.clear();
    // Unwrapped first, so the cleaning gets the target and not the redirect.
    current_url_ = clean_result_url(clean_ddg_url(attribute(attrs, "href")));
    return;
  }
  if (in_result_ && (tag == "a" || tag == "div") && contains(class_name, "result__snippet")) {
    in_snippet_ = true;
  }
}

// Results are found by these two alone.
bool DuckDuckGoHTMLParser::keeps_attribute(std::string_view name) const {
  return name == "class" || name == "href";
}

void DuckDuckGoHTMLParser::handle_data(const std::string& data) {
  if (in_title_) {
    current_title_.push_back(data);
  } else if (in_snippet_) {
    current_snippet_.push_back(data);
  }
}

void DuckDuckGoHTMLParser::handle_endtag(const std::string& tag) {
  if (in_title_ && tag == "a") {
    in_title_ = false;
  } else if (in_snippet_ && (tag == "a" || tag == "div")) {
    in_snippet_ = false;
  }
  // Not an else branch: one closing div can end the snippet and also lower the depth.
  if (in_result_ && tag == "div") {
    --result_div_depth_;
    if (result_div_depth_ <= 0) finish_result();
  }
}

void DuckDuckGoHTMLParser::finish_result() {
  std::string title = clean_text(join(current_title_, " "));
  std::string snippet = clean_text(join(current_snippet_, " "));
  // The snippet may be empty, the title and link may not. The reset below runs either way, so
  // nothing carries over into the next result.
  if (!title.empty() && !current_url_.empty()) {
    results_.push_back(SearchResult{std::move(title), current_url_, std::move(snippet), ""});
  }
  reset_current();
}

std::string DuckDuckGoHTMLParser::clean_ddg_url(std::string_view url) {
  // Unescaped before splitting, so an escaped ampersand between parameters separates them and uddg
  // is found by its own name.
  std::string decoded = html_unescape(url);
  const UrlParts parts = split_url(decoded);
  // A reference the splitter cannot read is no redirect link: keep it as it is.
  if (parts.valid && ends_with(parts.netloc, DUCKDUCKGO_DOMAIN) && parts.path == "/l/") {
    for (auto& [name, value] : parse_query_pairs(parts.query)) {
      if (name == "uddg") return std::move(value);
    }
  }
  return decoded;
}

std::string DuckDuckGoHTMLParser::clean_text(std::string_view text) {
  // Qualified, since the bare name would find this method again and recurse without end.
  return kestrane::clean_text(text);
}

}  // namespace kestrane
