#pragma once

// When a compact answer ends with a detail that only one of its two rows holds, the
// leading part that both rows support and that still names what the request asks about,
// as a sentence of its own. Parts that end at a comma or semicolon come first, then
// longer word prefixes.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// The cleaned answer when both rows already support it; the repaired sentence; or "" when
// no leading part qualifies and always for a current-status or date/time request.
std::string compact_answer_shared_prefix_repair(std::string_view user_text,
                                                std::string_view direct_answer,
                                                const Json& selected, const Json& corroborating);

}  // namespace kestrane
