#pragma once

// The narrow schema-completion call for a safe partial synthesis whose target match,
// coverage or news source roles are still open: its prompt, its strict line protocol
// (TARGET_MATCH, COVERAGE_COMPLETE, one SOURCE_ROLE_n per requested source) and the merge
// that fills only what the review left unset.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

struct QualifiedSynthesisCompletionPrompt {
  std::string prompt;
  // The safe sources still lacking a role, ascending; the parser's second argument.
  std::vector<long long> role_sources;
};

// A null trace means none.
QualifiedSynthesisCompletionPrompt build_qualified_synthesis_completion_prompt(
    std::string_view user_text, const Json& evidence_review, const Json& trace);

// {"parse_status": "protocol", "target_match", "coverage_complete", "source_roles",
// "raw_text" (clipped to 1200)} for a reply that is exactly the requested lines, else
// {"parse_status": "invalid_protocol", "raw_text" (whole)}. `text` may be null.
Json parse_qualified_synthesis_completion(const Json& text,
                                          const std::vector<long long>& role_sources);

// The review with its unset target match and coverage and its missing roles filled, marked
// with "schema_completion" and enriched from the trace; nullopt for a rejected completion
// or one that contradicts a field the review already decided.
std::optional<Json> apply_qualified_synthesis_completion(const Json& evidence_review,
                                                         const Json& completion,
                                                         std::string_view user_text,
                                                         const Json& trace);

}  // namespace kestrane
