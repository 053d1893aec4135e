#pragma once

// Cleaning of text that comes from web pages and search services: character references
// decoded once, white space normalised. Pure functions; none throws.

#include <span>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// One-line text (titles, snippets, source names): references decoded once, explicit
// bidirectional controls removed (a result's title is shown as a label), every run of white
// space one blank, both ends trimmed. A non-text value is first turned into its text form
// (42 -> "42", true -> "True", null -> "None").
std::string clean_text(std::string_view text);
std::string clean_text(const std::string& text);
std::string clean_text(const char* text);
std::string clean_text(const Json& value);

// A result's link as it is kept, sent and shown: bidirectional controls percent-encoded
// (encode_bidi_controls_in_url), the rest as it came. No host name holds one, and encoded
// in a host it would name another, so a link with one in its network location (raw or
// percent-encoded) gives "": the result goes as one without a link.
std::string clean_result_url(std::string_view url);

// Multi-line page text: references decoded once, no-break spaces and runs of blanks,
// tabs, CR, FF and VT as one blank, blanks around line feeds dropped, adjacent line
// feeds merged, at most one empty line in a row, both ends trimmed.
std::string clean_page_text(std::string_view text);
std::string clean_page_text(const std::string& text);
std::string clean_page_text(const char* text);
std::string clean_page_text(const Json& value);
// clean_page_text of the pieces joined end to end, without joining them. Each piece's
// references are decoded on their own, so split only where no reference can span: before
// a line feed.
std::string clean_page_text_pieces(std::span<const std::string_view> pieces);

}  // namespace kestrane
