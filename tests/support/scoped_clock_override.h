#pragma once
// A fake clock installed for the lifetime of the object: the wall clock and the monotonic
// clock stand still until the test sets or advances them, and a pause returns at once,
// moving both clocks on by its length. Reads and pauses from other threads are safe;
// overrides nest.
#include <chrono>
#include <mutex>
#include <vector>

#include "backend/common/clock.h"

namespace kestrane::testing {

class ScopedClockOverride : public Clock {
 public:
  explicit ScopedClockOverride(std::chrono::system_clock::time_point wall,
                               double monotonic_ms = 0.0);
  ~ScopedClockOverride() override;
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

  std::chrono::system_clock::time_point now() const override;
  double monotonic_ms() const override;
  void sleep_ms(double ms) const override;

  void set_now(std::chrono::system_clock::time_point wall);
  void set_monotonic_ms(double ms);
  // Moves both clocks forward by `ms`.
  void advance_ms(double ms);
  // The length of every pause taken so far, in the order they were taken.
  std::vector<double> pauses_ms() const;

 private:
  void advance_locked(double ms) const;

  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable double monotonic_ms_;
  mutable std::vector<double> pauses_ms_;
  const Clock* previous_;
};

}  // namespace kestrane::testing

namespace kestrane {
using testing::ScopedClockOverride;
}  // namespace kestrane
