/*
 * Counts this process's threads by walking /proc/self/task, which has one folder per thread, and
 * finds a thread's name in the comm file there.
 */
#include "tests/support/process_threads.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kestrane::testing {

long process_thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(tasks, std::filesystem::directory_iterator());
}

long process_threads_named(std::string_view name) {
  long named = 0;
  // With an error code, a task folder that cannot be opened gives a count of 0 and no exception.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // A thread that ends meanwhile leaves no file to read.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++named;
  }
  return named;
}

}  // namespace kestrane::testing
