#include "backend/core/assistant_instructions.h"

namespace kestrane {

// Guards against an accidental edit of the texts (all plain ASCII, so bytes are
// characters).
static_assert(SEARCH_EVIDENCE_POLICY.size() == 1977);
static_assert(DEFAULT_SYSTEM_PROMPT_OPENING.size() == 523);
static_assert(DEFAULT_SYSTEM_PROMPT_CLOSING.size() == 666);
static_assert(DEFAULT_SYSTEM_PROMPT.size() == 3166);
static_assert(DEFAULT_SYSTEM_PROMPT.substr(523, 1977) == SEARCH_EVIDENCE_POLICY);

}  // namespace kestrane
