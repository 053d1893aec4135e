/*
 * Keeps a wall time and a monotonic time that move only when told to. The constructor installs the
 * object as the clock and remembers the one it replaced; the destructor puts that one back, so
 * nested overrides must end in reverse order. One mutex guards both times and the record of
 * pauses.
 */
#include "tests/support/scoped_clock_override.h"

namespace kestrane::testing {

// previous_ is declared last, so the times and the mutex are ready before install_clock makes the
// object reachable.
ScopedClockOverride::ScopedClockOverride(std::chrono::system_clock::time_point wall,
                                         double monotonic_ms)
    : wall_(wall), monotonic_ms_(monotonic_ms), previous_(install_clock(this)) {}

ScopedClockOverride::~ScopedClockOverride() { install_clock(previous_); }

std::chrono::system_clock::time_point ScopedClockOverride::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

double ScopedClockOverride::monotonic_ms() const {
  std::lock_guard lock(mutex_);
  return monotonic_ms_;
}

void ScopedClockOverride::sleep_ms(double ms) const {
  std::lock_guard lock(mutex_);
  // Zero and negative pauses are recorded too, though they leave the clocks alone.
  pauses_ms_.push_back(ms);
  if (ms > 0) advance_locked(ms);
}

void ScopedClockOverride::set_now(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ScopedClockOverride::set_monotonic_ms(double ms) {
  std::lock_guard lock(mutex_);
  monotonic_ms_ = ms;
}

void ScopedClockOverride::advance_ms(double ms) {
  std::lock_guard lock(mutex_);
  advance_locked(ms);
}

std::vector<double> ScopedClockOverride::pauses_ms() const {
  std::lock_guard lock(mutex_);
  return pauses_ms_;
}

// The caller holds mutex_, which would deadlock if it were locked again here.
void ScopedClockOverride::advance_locked(double ms) const {
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::milli>(ms));
  monotonic_ms_ += ms;
}

}  // namespace kestrane::testing
