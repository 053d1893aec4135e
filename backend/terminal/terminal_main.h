#pragma once
// The terminal client's entry: options, the model-folder check, the client and its screen
// session, and the exit status.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "backend/common/environment.h"
#include "backend/core/model_runtime.h"
#include "backend/core/web_search.h"
#include "backend/terminal/gemma_tui.h"
#include "backend/terminal/terminal.h"
#include "backend/terminal/terminal_options.h"

namespace kestrane {

using TerminalFactory = std::function<std::unique_ptr<Terminal>()>;

// What the entry builds the client on. Empty members get the production ones: llama.cpp,
// the configured web-search provider and no drawing.
struct TerminalServices {
  std::function<std::shared_ptr<ModelRuntime>(const TerminalOptions&)> make_runtime;
  std::function<std::shared_ptr<const WebSearchClient>(const TerminalOptions&, const Environment&)>
      make_web_search;
  std::function<void(GemmaTUI&, Terminal&)> render;
  // The folder the two path defaults are built under; empty: the executable's folder.
  std::filesystem::path base_folder;
};

// The configured provider with BRAVE_SEARCH_API_KEY and SEARXNG_URL from `env` (an unset
// variable is absent, one set to "" stays "").
std::shared_ptr<const WebSearchClient> production_terminal_web_search(
    const TerminalOptions& options, const Environment& env);

// `args` without the program name. Returns the exit status: 0 after a normal end and after
// -h, 1 for an environment value that does not convert, a missing model folder or an error
// while the client runs, 2 for a refused command line. Help goes to `out`, everything else
// to `err`.
int terminal_main(const std::vector<std::string>& args, const Environment& env,
                  const TerminalFactory& make_terminal, const TerminalServices& services,
                  std::ostream& out, std::ostream& err);

}  // namespace kestrane
