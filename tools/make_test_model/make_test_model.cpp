// Writes random-weight Gemma 4 GGUF files for tests, the demo model and benchmarks.
//
//   make_test_model --preset <name> --out <folder> [--vocab <gguf>] [--template <jinja>]
//
// The file lands in <folder> under the preset's file name; an existing file is replaced.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/make_test_model/test_model_writer.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: make_test_model --preset <name> --out <folder> [--vocab <gguf>] "
               "[--template <jinja>]\npresets:");
  // The names come from the writer's own list, so the help text follows it when a preset is added
  // there.
  for (const std::string& p : kestrane::tools::test_model_presets()) {
    std::fprintf(to, " %s", p.c_str());
  }
  std::fprintf(to, "\ndefaults: --vocab %s\n          --template %s\n", KESTRANE_DEFAULT_VOCAB,
               KESTRANE_DEFAULT_TEMPLATE);
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset, out;
  kestrane::tools::TokenizerSource tokenizer{KESTRANE_DEFAULT_VOCAB, KESTRANE_DEFAULT_TEMPLATE};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help takes no value, so it has to be handled before the check for a missing one.
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--preset") {
      preset = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--vocab") {
      tokenizer.vocab_gguf = value;
    } else if (arg == "--template") {
      tokenizer.chat_template = value;
    } else {
      std::fprintf(stderr, "make_test_model: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  // Only these two lack a default; the vocab and template start from the built-in paths.
  if (preset.empty() || out.empty()) {
    usage(stderr);
    return 2;
  }
  try {
    // The steady clock is unaffected by system time changes, so the elapsed time cannot go
    // negative.
    const auto started = std::chrono::steady_clock::now();
    // An unknown preset throws here, before anything is written. That and the writer's failures,
    // such as an unreadable vocab file, reach the handler below and exit with 1, while
    // command-line mistakes exit with 2.
    const kestrane::tools::TestModelShape model = kestrane::tools::test_model_shape(preset);
    const std::filesystem::path file = std::filesystem::path(out) / model.file_name;
    const uint64_t bytes = kestrane::tools::write_test_model(model, tokenizer, file);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // MB means a million bytes here: 2,500,000 bytes print as 2.5 MB.
    std::printf("make_test_model: wrote %s (%.1f MB) in %.2f s\n", file.c_str(),
                static_cast<double>(bytes) / 1e6, seconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_model: %s\n", e.what());
    return 1;
  }
}
