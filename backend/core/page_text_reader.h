#pragma once

// Turns the HTML of one result page into readable text: visible words in document
// order, one line per block element, list items as "- " lines, table cells joined by
// " | ", the alternative texts of elements, and the meta descriptions as first lines.
// Scripts, styles, inline graphics, drop-down lists, canvases and no-script fallbacks
// contribute nothing. One reader per page, used by one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/html_tokenizer.h"

namespace kestrane {

class PageTextParser : public HtmlHandler {
 public:
  PageTextParser() = default;

  // Tokenizes the whole page and hands every token to this reader. The end of input is
  // not signalled: an unfinished construct at the very end adds nothing.
  void feed(std::string_view html);

  void handle_starttag(const std::string& tag, const HtmlAttributes& attrs) override;
  void handle_data(const std::string& data) override;
  void handle_endtag(const std::string& tag) override;
  bool keeps_attribute(std::string_view name) const override;

  // The page text from what has been read so far; changes nothing.
  std::string text() const;

  // A line break unless the text is empty or already ends with one.
  void append_break();

  // The pieces of text in the order they were added (a copy).
  std::vector<std::string> parts() const;
  const std::vector<std::string>& meta() const { return meta_; }
  int skip_depth() const { return skip_depth_; }

 private:
  // The parts are kept end to end in one string, and where each starts as one bit per
  // byte of it: a page can add hundreds of thousands of tiny parts, and a string each
  // made the reading slower than linear as the page grew. No part is empty.
  void add_part(std::string_view part);
  void mark_part_start(std::size_t start);
  std::string_view last_part() const;

  std::string joined_;
  std::vector<std::uint64_t> part_starts_;
  std::size_t last_part_start_ = 0;
  std::vector<std::string> meta_;
  int skip_depth_ = 0;
};

}  // namespace kestrane
