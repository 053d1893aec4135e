#pragma once

// The target contract: what the user asks for, stated once per web-answer turn and stored
// in the search trace so every later stage checks against the same target.
//
// A map with exactly these keys, in this order:
//   "raw_user_text"  the whole message, clipped to 800 characters
//   "target_text"    the target words of the request focus, clipped to 500 characters
//   "target_terms"   ascending meaningful target tokens of the focus
//   "entity_terms"   ascending entity terms of the focus
//   "intent_flags"   ascending intent flags of the focus

#include <cstddef>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

using TargetContract = Json;

inline constexpr size_t CONTRACT_RAW_TEXT_LIMIT = 800;
inline constexpr size_t CONTRACT_TARGET_TEXT_LIMIT = 500;

TargetContract build_target_contract(std::string_view user_text);

// The trace's stored contract when it is a map whose "target_terms" is a list (whatever
// `user_text` says); otherwise a fresh contract of `user_text`, not written back.
TargetContract trace_target_contract(std::string_view user_text, const Json& trace);

// The contract's target terms as texts, empty ones left out.
TermSet trace_target_terms(std::string_view user_text, const Json& trace);

}  // namespace kestrane
