#pragma once
// Runs a check in a forked child, so what it does to the process (its peak memory, a resource
// limit) stays there. The child sends back one text; an exception in it comes back as
// "exception: <what>".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace kestrane::testing {

// Only the calling thread goes on in the child: the check may not wait for the test's other
// threads, though the parent's servers still answer it.
inline std::string run_forked(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "exception: pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "exception: fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = check();
    } catch (const std::exception& error) {
      answer = std::string("exception: ") + error.what();
    } catch (...) {
      answer = "exception: unknown";
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (the child did not exit cleanly)";
  return text;
}

}  // namespace kestrane::testing
