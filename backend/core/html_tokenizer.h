#pragma once

// A small, linear-time HTML tokenizer that reports start tags, end tags and text runs in
// document order. It builds no tree: it neither checks nesting nor closes elements
// implicitly, which is what the page readers rely on.
//
// - Tag and attribute names are lower-cased; attributes keep their source order, each
//   value unquoted and with character references decoded, absent when written without
//   '='.
// - A self-closing tag ("<br/>") is a start call followed by an end call.
// - Text has its character references decoded; a run may arrive over several calls.
// - The content of "script" and "style" is passed raw up to the matching end tag.
// - Comments, declarations, processing instructions and CDATA sections make no calls.
// - The input is one whole page. An unfinished construct (a tag, comment or script
//   without its end) stops the reading: nothing from it on is reported.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

struct HtmlAttribute {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const HtmlAttribute&) const = default;
};
using HtmlAttributes = std::vector<HtmlAttribute>;

class HtmlHandler {
 public:
  virtual ~HtmlHandler() = default;
  virtual void handle_starttag(const std::string& tag, const HtmlAttributes& attrs) = 0;
  virtual void handle_endtag(const std::string& tag) = 0;
  virtual void handle_data(const std::string& data) = 0;
  // Attributes of other names are read past but not kept: a reader that needs a few names
  // does not pay for a tag with many others.
  virtual bool keeps_attribute(std::string_view) const { return true; }
};

// Reads `html` and calls `handler` for what it finds. Returns the byte offset at which
// reading stopped (html.size() unless an unfinished construct was left at the end).
// Exceptions thrown by the handler propagate; the tokenizer itself throws nothing but
// std::bad_alloc.
size_t tokenize_html(std::string_view html, HtmlHandler& handler);

}  // namespace kestrane
