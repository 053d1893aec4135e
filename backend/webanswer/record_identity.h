#pragma once

// Whether an evidence row names the record the request asks about (an organisation,
// programme, place...) fully enough to anchor an answer, rather than a fragment of it.

#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// What the test needs of the request, worked out once for many rows.
struct RecordIdentityRequest {
  // Compact forms of the request's name and acronym terms, and of those of 4+ characters
  // that are also target terms (the record's components).
  std::vector<std::string> entity_forms;
  std::vector<std::string> component_forms;
  // Upper-case runs of 2 to 8 ASCII letters and digits (at least one letter).
  std::vector<std::string> acronyms;
};

RecordIdentityRequest record_identity_request(std::string_view user_text);

// True when the request has no name component of 4+ characters, when the row's title, URL
// and text mention none of its names, or when they hold min(2, components) components. A
// row whose own text mentions a name but holds fewer components is refused unless it
// repeats one of the request's acronyms as a whole, same-case token. Names are compared
// as substrings of compact (letters and digits only) forms.
bool target_record_identity_is_explicit(std::string_view user_text, const Json& candidate);
bool target_record_identity_is_explicit(const RecordIdentityRequest& request,
                                        const Json& candidate);

}  // namespace kestrane
