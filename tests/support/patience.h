#pragma once
// TEST ONLY. How long a test waits for what a correct program does at once (a start, an exit,
// an answer, a thread's end): long enough that only a hang reaches it on a machine busy on
// every core, and under ThreadSanitizer, which runs the whole program many times slower.
#include <chrono>

namespace kestrane::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

inline constexpr std::chrono::milliseconds PATIENCE{UNDER_THREAD_SANITIZER ? 180000 : 60000};

}  // namespace kestrane::testing
