// Stand-in for the backend while it is being built: loads a Gemma 4 GGUF through llama.cpp,
// renders one chat turn with the model's template and prints a short greedy generation.
//
//   kestrane_smoke [--model <folder or .gguf>] [--model-label <text>] [--prompt <text>]
//                  [--tokens <n>]
// MODEL and MODEL_LABEL give the defaults, as for the backend.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

#include "backend/core/llama_runtime_init.h"
#include "chat.h"
#include "common.h"

namespace fs = std::filesystem;

namespace {

// A model folder holds one .gguf; a path to a file is taken as it is.
std::string resolve_model_file(const std::string& path) {
  // The error_code overloads keep filesystem errors from throwing here. A path that cannot be
  // inspected counts as no directory and comes back unchanged, so main's existence check deals
  // with it.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return path;
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (entry.path().extension() == ".gguf") found.push_back(entry.path().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable: with b.gguf and a.gguf
  // present, a.gguf wins. A folder without a match gives an empty string, which main reports as no
  // model.
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.front();
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = env_or("MODEL", "");
  std::string label = env_or("MODEL_LABEL", "");
  std::string prompt = "Say hello in one short sentence.";
  int n_tokens = 32;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so this check comes before the name is looked at; an unknown
    // option in last place is reported as lacking a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kestrane_smoke: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--model") {
      model = value;
    } else if (arg == "--model-label") {
      label = value;
    } else if (arg == "--prompt") {
      prompt = value;
    } else if (arg == "--tokens") {
      // atoi gives 0 for text without a leading number, so "abc", "0" and "-5" all become 1 and at
      // least one decode runs.
      n_tokens = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "kestrane_smoke: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  const std::string file = resolve_model_file(model);
  if (model.empty() || file.empty() || !fs::exists(file)) {
    std::fprintf(stderr, "kestrane_smoke: no model (.gguf) at '%s'\n", model.c_str());
    return 1;
  }
  // For models/tiny/x.gguf the label becomes "tiny"; a bare file name has no parent folder and
  // leaves it empty.
  if (label.empty()) label = fs::path(file).parent_path().filename().string();

  // Installed before the runtime starts and the model loads, so that their messages already pass
  // through the filter.
  llama_log_set(quiet_log, nullptr);
  kestrane::init_llama_runtime();
  std::printf("Model: %s (%s)\n", label.c_str(), model.c_str());

  llama_model_params mparams = llama_model_default_params();
  llama_model_ptr loaded(llama_model_load_from_file(file.c_str(), mparams));
  if (!loaded) {
    std::fprintf(stderr, "kestrane_smoke: cannot load %s\n", file.c_str());
    return 1;
  }
  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = 4096;
  cparams.n_batch = 512;
  // The context uses the model, so it is declared after it: locals are destroyed in reverse order,
  // which frees the context first.
  llama_context_ptr ctx(llama_init_from_model(loaded.get(), cparams));
  if (!ctx) {
    std::fprintf(stderr, "kestrane_smoke: cannot create a context\n");
    return 1;
  }

  common_chat_templates_ptr templates = common_chat_templates_init(loaded.get(), "");
  common_chat_templates_inputs inputs;
  common_chat_msg user;
  user.role = "user";
  user.content = prompt;
  inputs.messages = {user};
  inputs.use_jinja = true;
  // Ends the rendered text with the opening of the model's turn, so generation continues as the
  // reply.
  inputs.add_generation_prompt = true;
  inputs.enable_thinking = false;
  const std::string rendered = common_chat_templates_apply(templates.get(), inputs).prompt;

  // common strips the template's <bos> when the vocabulary adds one, so add special tokens.
  std::vector<llama_token> tokens = common_tokenize(ctx.get(), rendered, true, true);
  std::printf("Prompt: %zu tokens\n", tokens.size());
  const llama_vocab* vocab = llama_model_get_vocab(loaded.get());
  // The batch points at the caller's tokens without copying them. That is why tokens and next are
  // declared outside the loop: they must outlive the decode that reads them.
  llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
  std::string answer;
  llama_token next = 0;
  for (int i = 0; i < n_tokens; ++i) {
    // The first pass decodes the whole prompt, later ones a single token; the context keeps the
    // earlier tokens and continues their positions.
    if (llama_decode(ctx.get(), batch) != 0) {
      std::fprintf(stderr, "kestrane_smoke: decode failed\n");
      return 1;
    }
    const float* logits = llama_get_logits_ith(ctx.get(), -1);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    // The offset of the largest logit is the token id; on a tie the lowest id wins.
    next = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
    // Leaves before the append, so the end token never reaches the answer.
    if (llama_vocab_is_eog(vocab, next)) break;
    answer += common_token_to_piece(ctx.get(), next, false);
    batch = llama_batch_get_one(&next, 1);
  }
  std::printf("Answer: %s\n", answer.c_str());
  return 0;
}
