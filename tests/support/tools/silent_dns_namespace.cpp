// TEST ONLY. Runs a program in user, network and mount namespaces of its own where the only
// name server reads every query and answers none:
//   silent_dns_namespace [--queries FILE] PROGRAM [ARGUMENTS...]
// With --queries, a line is added to FILE for every query the server reads.
// Ends with the program's exit status (128 + the signal when one ended it). When the
// namespaces are refused it says why on stderr, starting "SKIP ", and ends with 77.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>

#include "tests/support/private_mounts.h"
#include "tests/support/silent_name_server.h"

namespace {

constexpr int REFUSED = 77;

int refuse(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return REFUSED;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrane::testing;
  int first = 1;
  std::string queries_file;
  if (argc > 2 && std::strcmp(argv[1], "--queries") == 0) {
    queries_file = argv[2];
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: silent_dns_namespace [--queries FILE] PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  if (std::string refused = enterPrivateNamespaces(CLONE_NEWNET); !refused.empty()) {
    return refuse(refused);
  }
  if (std::string refused = point_resolver_at_loopback(); !refused.empty()) return refuse(refused);
  std::optional<SilentNameServer> server;
  try {
    server.emplace([&queries_file] {
      if (queries_file.empty()) return;
      std::ofstream(queries_file, std::ios::app) << "query" << std::endl;
    });
  } catch (const std::exception& error) {
    return refuse(std::string("SKIP name server: ") + error.what());
  }
  // As a shell does for the program it waits on: the terminal's interrupt key is the
  // program's to handle, and must not end this process under it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction interrupt {
  }, quit{};
  ::sigaction(SIGINT, &ignore, &interrupt);
  ::sigaction(SIGQUIT, &ignore, &quit);
  const pid_t child = ::fork();
  if (child < 0) return refuse("SKIP fork failed");
  if (child == 0) {
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGQUIT, &quit, nullptr);
    ::execvp(argv[first], argv + first);
    std::perror(argv[first]);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  server.reset();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
