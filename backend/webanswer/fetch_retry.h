#pragma once

// Whether the turn's full-page reads left a failure worth another search: a primary,
// on-topic page whose latest read failed.

#include "backend/common/json.h"

namespace kestrane {

// Over the trace's `target_content_fetches`, the latest record of each integer source
// number: true when one has a non-empty error, an authority score of at least
// PRIMARY_AUTHORITY_SCORE (a float truncated) and 2 distinct non-empty matched terms. A
// record whose score is not a number or whose terms are not a list does not qualify.
bool failed_primary_target_fetch_requires_retry(const Json& trace);

}  // namespace kestrane
