#pragma once
// TEST ONLY. The threads of this process as /proc/self/task lists them.
#include <string_view>

namespace kestrane::testing {

// Every thread of the process now.
long process_thread_count();
// The threads whose name (as pthread_setname_np set it) is exactly `name`.
long process_threads_named(std::string_view name);

}  // namespace kestrane::testing
