/*
 * Batches refusal counts by comparing the caller's clock with the last telling, which tell() alone
 * records.
 */
#include "backend/server/refusal_tally.h"

#include <algorithm>
#include <utility>

namespace kestrane {

size_t RefusalTally::tell(double now_ms, size_t count) {
  told_at_ms_ = now_ms;
  held_ = 0;
  return count;
}

size_t RefusalTally::refused(double now_ms) {
  ++held_;
  return wait_ms(now_ms) > 0 ? 0 : tell(now_ms, held_);
}

size_t RefusalTally::due(double now_ms) {
  return held_ == 0 || wait_ms(now_ms) > 0 ? 0 : tell(now_ms, held_);
}

// The time of the last telling stays unchanged, so taking the held count does not restart the
// interval.
size_t RefusalTally::take_held() { return std::exchange(held_, 0); }

double RefusalTally::wait_ms(double now_ms) const {
  if (!told_at_ms_) return 0;
  return std::max(0.0, *told_at_ms_ + interval_ms_ - now_ms);
}

}  // namespace kestrane
