#pragma once

namespace kestrane {

// Makes llama.cpp ready to load models: loads its compute back-ends (in the portable build
// the best CPU variant is picked here from the libraries beside the executable) and
// initialises the runtime. Call before the first model load; later calls do nothing.
// Safe from any thread.
void init_llama_runtime();

}  // namespace kestrane
