// Review field normalisers over arbitrary decoded JSON values (the input is read as JSON,
// else taken as one string): source numbers, booleans, labels, roles, claims, issues,
// supporting sources and hosts never throw, crash or hang, and keep their bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/trace_sources.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void run(uint8_t selector, const kestrane::Json& value) {
  using namespace kestrane;
  // Six groups chosen by the first byte. Calls whose result is dropped have no bound to test and
  // only need to return normally on any JSON type.
  switch (selector % 6) {
    case 0: {
      const auto numbers = parse_source_numbers(value);
      check(numbers.size() <= MAX_SOURCE_NUMBERS);
      // Numbers must be positive and unique: a list holding 2, 2 and 5 may yield 2 only once. The
      // count inside the loop is quadratic, which stays cheap because the size was checked first.
      for (size_t i = 0; i < numbers.size(); ++i) {
        check(numbers[i] > 0);
        check(std::count(numbers.begin(), numbers.end(), numbers[i]) == 1);
      }
      parse_optional_bool(value);
      break;
    }
    case 1: {
      // The last argument is the fallback, itself a member of the set, so even a value that is no
      // label at all must come out as a known shape.
      check(ANSWER_SHAPES.contains(normalize_review_label(value, ANSWER_SHAPES, "single_fact")));
      review_answer_shape(value);
      review_synthesis_intent(value);
      review_has_structured_evidence_selection(value);
      reconcile_expected_synthesis_shape(value, true);
      review_debug_field(value, "selected_evidence", 50);
      canonical_search_host(value);
      break;
    }
    case 2: {
      const Json roles = normalized_source_roles(value);
      for (const Json& entry : roles)
        check(SOURCE_ROLES.contains(entry["role"].get<std::string>()));
      // Feeds the normalised roles back under their review key, so the map is built from cleaned
      // entries while the raw value still fills the other argument. The status call then uses that
      // map for sources 1 to 3.
      const SourceRoleMap map = source_role_map(Json{{"source_roles", roles}}, value);
      synthesis_claim_presentation_status("q", "confirmed", {1, 2, 3}, map, value);
      break;
    }
    case 3: {
      const Json claims = normalized_claim_support(value);
      // Both lists are capped however long the input array is.
      check(claims.size() <= MAX_REVIEW_CLAIMS);
      check(normalized_claim_issues(value).size() <= MAX_CLAIM_ISSUES);
      break;
    }
    case 4: {
      // One value fills both arguments, so the two inputs are malformed in the same way at once.
      review_supporting_sources(value, value);
      review_supporting_source_hosts(value, value);
      review_claim_support_sources(value);
      trace_results_by_source(value);
      break;
    }
    default: {
      const Json record = full_review_record(value, "json");
      // The record has its 25 keys whatever the value is, even a string, number or null; missing
      // fields are filled in rather than left out.
      check(record.size() == 25);
      json_dumps(record);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Text that is not JSON is passed on as a single string, so no input is wasted and the
  // normalisers also see plain strings where they expect objects.
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  run(data[0], parsed.ok ? parsed.value : kestrane::Json(std::string(text)));
  return 0;
}
