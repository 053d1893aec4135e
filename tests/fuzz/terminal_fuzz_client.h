#pragma once
// One terminal client for the terminal fuzzers: a chat database in a fresh temporary folder
// (also the working folder, where "/save" writes), a model runtime whose load always fails
// (a started turn ends at once with an error) and a search that always fails.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/core/typed_errors.h"
#include "backend/terminal/gemma_tui.h"
#include "tests/support/no_model_runtime.h"

namespace kestrane::fuzzing {

class NoSearch : public WebSearchClient {
 public:
  std::vector<SearchResult> search(const std::string&, int, bool, int) const override {
    throw RuntimeError("SEARXNG_URL is not set");
  }
  std::vector<SearchImage> search_images(const std::string&, int) const override { return {}; }
  bool can_fetch_page(const std::string&) const override { return false; }
  std::string fetch_page_excerpt(const std::string&, const std::string&,
                                 const std::string&) const override {
    return "";
  }
};

inline GemmaTUI& fuzz_client() {
  static GemmaTUI* client = [] {
    char pattern[] = "/tmp/kestrane-terminal-fuzz-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr || chdir(folder) != 0) std::abort();
    TerminalOptions options;
    options.model = folder;
    options.chat_db = std::string(folder) + "/chats.sqlite";
    TuiServices services;
    services.runtime = std::make_shared<testing::NoModelRuntime>();
    services.web_search = std::make_shared<NoSearch>();
    // Never destroyed: the fuzzer ends the process while the worker waits.
    return new GemmaTUI(options, std::move(services));
  }();
  return *client;
}

// Applies events until no turn runs (the failing load ends every turn quickly).
inline void settle(GemmaTUI& client) {
  while (client.generating) {
    auto event = client.events.get_for(std::chrono::seconds(10));
    if (!event) std::abort();
    client.handle_event(*event);
  }
}

// "/save" with a path of its own could write anywhere; the fuzzers leave it out.
inline bool saves_to_a_given_path(const std::string& line) {
  std::string lowered;
  for (char c : line) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t start = lowered.find_first_not_of(" \t\n\r\f\v");
  return start != std::string::npos && lowered.compare(start, 5, "/save") == 0 &&
         lowered.find_first_not_of(" \t\n\r\f\v", start + 5) != std::string::npos;
}

}  // namespace kestrane::fuzzing
