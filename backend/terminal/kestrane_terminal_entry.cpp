// The kestrane-terminal program: the terminal client on the process's own terminal.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend/common/environment.h"
#include "backend/terminal/ncurses_terminal.h"
#include "backend/terminal/terminal_main.h"

// Hands the arguments, environment, screen factory and output streams to terminal_main, whose
// result becomes the exit status.
int main(int argc, char** argv) {
  using namespace kestrane;
  // Skips the program name in argv[0].
  const std::vector<std::string> args(argv + 1, argv + argc);
  TerminalServices services;
  services.render = [](GemmaTUI& client, Terminal& terminal) { client.render(terminal); };
  // A factory, since constructing NcursesTerminal throws unless standard input and output are both
  // terminals.
  return terminal_main(
      args, process_environment(), [] { return std::make_unique<NcursesTerminal>(); }, services,
      std::cout, std::cerr);
}
