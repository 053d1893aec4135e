#pragma once

#include <string>

namespace kestrane {

// Makes llama.cpp ready to load models: loads its compute back-ends (in the portable build
// the best CPU variant is picked here from the libraries beside the executable) and
// initialises the runtime. Call before the first model load; later calls do nothing.
// Safe from any thread.
void init_llama_runtime();

// Routes llama.cpp's log to stderr, warnings and errors only, and remembers the first error
// line since the last clear_first_error() so a failure can name its cause (the lines after it
// only say that the call failed). Later calls do nothing.
void install_quiet_logging();
// Forgets the remembered error line (call before the llama.cpp call whose failure is reported).
void clear_first_error();
// `message` with the first llama.cpp error line since the clear in brackets, when there is one.
std::string with_first_error(std::string message);

}  // namespace kestrane
