#pragma once

// Named-entity terms of a text: the normal forms of its capitalised names and upper-case
// acronyms, with each name's words run together and its initialism.

#include <string>
#include <string_view>

#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// Lower-cased (Unicode rules) and reduced to ASCII a-z and 0-9: "Wi-Fi 6E" -> "wifi6e".
std::string compact_alnum(std::string_view text);

TermSet named_entity_terms(std::string_view text);
// The same terms as named_entity_terms; the name callers use for a request.
TermSet target_entity_terms(std::string_view text);

}  // namespace kestrane
