#pragma once
// TEST ONLY. Waiting for state that gives no signal of its own (a thread count in /proc, a
// counter of another process's making): it is looked at again every few milliseconds.
#include <chrono>
#include <thread>

#include "tests/support/patience.h"

namespace kestrane::testing {

// Whether `condition` turned true within `limit` (polled).
template <class Fn>
bool eventually(Fn condition, std::chrono::milliseconds limit = PATIENCE) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace kestrane::testing
