/*
 * Tests whether an evidence row names enough of the requested record to anchor an answer. The
 * request is reduced once to compact name forms, the subset that counts as components, and its
 * upper-case runs, so many rows can be tested against one prepared value. Each row's title, URL
 * and text are compacted the same way and searched for those forms. The overload that takes the
 * request text prepares the value and forwards it.
 */
#include "backend/webanswer/record_identity.h"

#include <algorithm>

#include "backend/common/ascii.h"
#include "backend/common/value.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/target_contract.h"

namespace kestrane {
namespace {

constexpr size_t MIN_COMPONENT_CHARS = 4;
constexpr size_t MIN_ACRONYM_CHARS = 2;
constexpr size_t MAX_ACRONYM_CHARS = 8;

// Digits may take part but at least one letter is needed: "G7" passes, while "2024" has no letter
// and "Faa" has lower-case ones.
bool is_acronym_run(std::string_view run) {
  if (run.size() < MIN_ACRONYM_CHARS || run.size() > MAX_ACRONYM_CHARS) return false;
  return std::any_of(run.begin(), run.end(), is_ascii_alpha) &&
         std::none_of(run.begin(), run.end(), is_ascii_lower);
}

// `token` occurs in `text` with no ASCII letter or digit on either side.
bool has_whole_token(std::string_view text, std::string_view token) {
  // After a hit inside a longer word the search resumes one character on, so "FAAX FAA" is still
  // found by its second occurrence.
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    const size_t end = at + token.size();
    if ((at == 0 || !is_ascii_alnum(text[at - 1])) &&
        (end == text.size() || !is_ascii_alnum(text[end]))) {
      return true;
    }
  }
  return false;
}

bool any_form_in(const std::vector<std::string>& forms, std::string_view compact_text) {
  return std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
    return compact_text.find(form) != std::string_view::npos;
  });
}

size_t forms_in(const std::vector<std::string>& forms, std::string_view compact_text) {
  return std::count_if(forms.begin(), forms.end(), [&](const std::string& form) {
    return compact_text.find(form) != std::string_view::npos;
  });
}

}  // namespace

RecordIdentityRequest record_identity_request(std::string_view user_text) {
  RecordIdentityRequest request;
  const TermSet target_terms = trace_target_terms(user_text, Json::object());
  for (const std::string& term : target_entity_terms(user_text)) {
    if (term.empty()) continue;
    request.entity_forms.push_back(compact_alnum(term));
    // The length is measured on the term before compacting. A shorter term still counts as a
    // mention of the entity, but not towards the components a row must hold.
    if (term.size() >= MIN_COMPONENT_CHARS && target_terms.contains(term)) {
      request.component_forms.push_back(compact_alnum(term));
    }
  }
  // Runs break at every byte that is not an ASCII letter or digit, so "U.S." yields "U" and "S",
  // both too short to be kept. A trailing empty run fails the same length test.
  size_t start = 0;
  while (start < user_text.size()) {
    while (start < user_text.size() && !is_ascii_alnum(user_text[start])) ++start;
    size_t end = start;
    while (end < user_text.size() && is_ascii_alnum(user_text[end])) ++end;
    const std::string_view run = user_text.substr(start, end - start);
    if (is_acronym_run(run)) request.acronyms.emplace_back(run);
    start = end;
  }
  return request;
}

bool target_record_identity_is_explicit(std::string_view user_text, const Json& candidate) {
  return target_record_identity_is_explicit(record_identity_request(user_text), candidate);
}

bool target_record_identity_is_explicit(const RecordIdentityRequest& request,
                                        const Json& candidate) {
  if (request.component_forms.empty()) return true;
  const std::string text = text_of(get(candidate, "text"));
  const std::string identity_text = compact_alnum(text_of(get(candidate, "title")) + "\n" +
                                                  text_of(get(candidate, "url")) + "\n" + text);
  // A row that mentions no name at all passes: this test refuses partial names, not rows on other
  // subjects.
  if (!any_form_in(request.entity_forms, identity_text)) return true;
  const size_t matched = forms_in(request.component_forms, identity_text);
  // One component requires one match; three components require two.
  const size_t required = std::min<size_t>(2, request.component_forms.size());
  const std::string line_identity_text = compact_alnum(text);
  const bool line_mentions_fragment = any_form_in(request.entity_forms, line_identity_text);
  const size_t line_matched = forms_in(request.component_forms, line_identity_text);
  const bool line_has_acronym =
      std::any_of(request.acronyms.begin(), request.acronyms.end(),
                  [&](const std::string& acronym) { return has_whole_token(text, acronym); });
  // With three components, a title holding all of them and a text holding just one gives matched 3
  // but line_matched 1, below the required 2. Such a row is refused unless its text has one of the
  // acronyms, which is looked up in the uncompacted text because case and word edges matter there.
  if (line_mentions_fragment && !line_has_acronym && line_matched < required) return false;
  return matched >= required;
}

}  // namespace kestrane
