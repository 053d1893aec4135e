#pragma once
// Counts requests refused for want of a request slot so the console hears of them at most
// once an interval: a refusal after a quiet interval is told at once, those that follow it
// within the interval are held and told together, with their count, once it has passed.
// Times are milliseconds on a monotonic clock. Not thread-safe: the server's I/O thread owns
// it.
#include <cstddef>
#include <optional>

namespace kestrane {

class RefusalTally {
 public:
  explicit RefusalTally(double interval_ms = 1000.0) : interval_ms_(interval_ms) {}

  // One refusal at `now_ms`: how many refusals to tell now (held ones and this one), or 0
  // when it is held.
  size_t refused(double now_ms);
  // The refusals held, when the interval since the last telling has passed at `now_ms` (they
  // count as told); else 0.
  size_t due(double now_ms);
  // Every refusal held, due or not (they count as told).
  size_t take_held();
  size_t held() const { return held_; }
  // Milliseconds from `now_ms` until held refusals are due (0 when they are).
  double wait_ms(double now_ms) const;

 private:
  size_t tell(double now_ms, size_t count);

  double interval_ms_;
  std::optional<double> told_at_ms_;
  size_t held_ = 0;
};

}  // namespace kestrane
