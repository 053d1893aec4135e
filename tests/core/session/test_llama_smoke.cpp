// The model runtime end to end on the tiny random-weight Gemma 4 fixture: load, chat template
// through llama.cpp's common library, tokenisation, greedy decoding, and the drafter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

#include "backend/core/llama_runtime_init.h"
#include "chat.h"
#include "common.h"

namespace {

std::string fixture(const std::string& relative) {
  const char* dir = std::getenv("KESTRANE_FIXTURES");
  if (dir == nullptr) return {};
  return (std::filesystem::path(dir) / relative).string();
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Loading costs about a second (the 262k-token vocabulary), so each test process loads once.
struct TinyModel {
  llama_model_ptr model;
  llama_context_ptr ctx;
  std::string error;

  static TinyModel& get() {
    static TinyModel instance;
    return instance;
  }

 private:
  TinyModel() {
    llama_log_set(quiet_log, nullptr);
    kestrane::init_llama_runtime();
    const std::string path = fixture("gemma4-tiny/gemma4-tiny.gguf");
    if (path.empty() || !std::filesystem::exists(path)) {
      error = "fixture missing (" + path + "); build the kestrane_fixtures target";
      return;
    }
    model.reset(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
    if (!model) {
      error = "cannot load " + path;
      return;
    }
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 1024;
    cparams.n_batch = 256;
    cparams.n_threads = 2;
    ctx.reset(llama_init_from_model(model.get(), cparams));
    if (!ctx) error = "cannot create a context";
  }
};

#define REQUIRE_TINY_MODEL(m)      \
  TinyModel& m = TinyModel::get(); \
  ASSERT_TRUE(m.error.empty()) << m.error;

std::string render(const llama_model* model, bool thinking) {
  common_chat_templates_ptr templates = common_chat_templates_init(model, "");
  common_chat_templates_inputs inputs;
  common_chat_msg user;
  user.role = "user";
  user.content = "What is the capital of France?";
  inputs.messages = {user};
  inputs.use_jinja = true;
  inputs.add_generation_prompt = true;
  inputs.enable_thinking = thinking;
  return common_chat_templates_apply(templates.get(), inputs).prompt;
}

std::vector<llama_token> greedy(llama_context* ctx, std::vector<llama_token> prompt, int n) {
  llama_memory_clear(llama_get_memory(ctx), true);
  const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(ctx));
  const int n_vocab = llama_vocab_n_tokens(vocab);
  std::vector<llama_token> out;
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  llama_token next = 0;
  for (int i = 0; i < n; ++i) {
    if (llama_decode(ctx, batch) != 0) break;
    const float* logits = llama_get_logits_ith(ctx, -1);
    next = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
    out.push_back(next);
    batch = llama_batch_get_one(&next, 1);
  }
  return out;
}

TEST(LlamaSmoke, TemplateRendersThinkingOnAndOffWithOneBos) {
  REQUIRE_TINY_MODEL(m);
  const llama_vocab* vocab = llama_model_get_vocab(m.model.get());
  const std::string on = render(m.model.get(), true);
  const std::string off = render(m.model.get(), false);

  // common drops the template's leading <bos> because the vocabulary adds one itself, so
  // the prompt is tokenised with special tokens added: exactly one <bos>, never two or none.
  ASSERT_TRUE(llama_vocab_get_add_bos(vocab));
  EXPECT_EQ(on.rfind("<|turn>system\n<|think|>", 0), 0u) << on;
  EXPECT_TRUE(on.ends_with("<|turn>model\n")) << on;
  EXPECT_EQ(off.find("<|think|>"), std::string::npos) << off;
  EXPECT_EQ(off.rfind("<|turn>user\nWhat is the capital of France?<turn|>\n", 0), 0u) << off;
  EXPECT_TRUE(off.ends_with("<|turn>model\n<|channel>thought\n<channel|>")) << off;

  for (const std::string& text : {on, off}) {
    const std::vector<llama_token> tokens = common_tokenize(m.ctx.get(), text, true, true);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), llama_vocab_bos(vocab));
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), llama_vocab_bos(vocab)), 1);
    EXPECT_EQ(common_detokenize(m.ctx.get(), tokens, true), "<bos>" + text);
    // Control tokens such as <|turn> are single tokens, not spelled out.
    EXPECT_LT(tokens.size(), text.size() / 2);
  }
}

TEST(LlamaSmoke, GreedyGenerationIsRepeatable) {
  REQUIRE_TINY_MODEL(m);
  const std::vector<llama_token> prompt =
      common_tokenize(m.ctx.get(), render(m.model.get(), false), true, true);
  const std::vector<llama_token> first = greedy(m.ctx.get(), prompt, 16);
  const std::vector<llama_token> second = greedy(m.ctx.get(), prompt, 16);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first, second);
}

TEST(LlamaSmoke, DrafterLoadsBesideTheModel) {
  REQUIRE_TINY_MODEL(m);
  const std::string path = fixture("gemma4-tiny-assistant/gemma4-tiny-assistant.gguf");
  llama_model_ptr drafter(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
  ASSERT_TRUE(drafter) << path;
  // The drafter reads the target's hidden state and attends over the target's KV cache.
  EXPECT_EQ(llama_model_n_embd_out(drafter.get()), llama_model_n_embd(m.model.get()));
  EXPECT_GT(llama_model_n_layer_nextn(drafter.get()), 0);

  llama_context_params cparams = llama_context_default_params();
  cparams.ctx_type = LLAMA_CONTEXT_TYPE_MTP;
  cparams.ctx_other = m.ctx.get();
  cparams.n_ctx = llama_n_ctx(m.ctx.get());
  cparams.n_threads = 2;
  llama_context_ptr draft_ctx(llama_init_from_model(drafter.get(), cparams));
  EXPECT_TRUE(draft_ctx);
}

// The fixtures carry the token types llama.cpp's loader expects: loading their vocabularies
// warns of no token that "was not control-type" (which it calls probably a bug in the model).
TEST(LlamaSmoke, FixturesLoadWithoutTokenTypeWarnings) {
  static std::vector<std::string> warnings;
  llama_log_set(
      [](ggml_log_level level, const char* text, void*) {
        if (level == GGML_LOG_LEVEL_WARN) warnings.emplace_back(text);
      },
      nullptr);
  kestrane::init_llama_runtime();
  for (const char* relative :
       {"gemma4-tiny/gemma4-tiny.gguf", "gemma4-tiny-assistant/gemma4-tiny-assistant.gguf",
        "gemma4-demo/gemma4-demo.gguf"}) {
    const std::string path = fixture(relative);
    ASSERT_TRUE(!path.empty() && std::filesystem::exists(path)) << path;
    warnings.clear();
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model_ptr model(llama_model_load_from_file(path.c_str(), params));
    ASSERT_TRUE(model) << path;
    for (const std::string& warning : warnings) {
      EXPECT_EQ(warning.find("probably a bug"), std::string::npos) << relative << ": " << warning;
    }
    // Typed as control, the ends of a turn still end generation.
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    std::vector<llama_token> tokens(4);
    const int n = llama_tokenize(vocab, "<|tool_response>", 16, tokens.data(), 4, false, true);
    ASSERT_EQ(n, 1) << relative;
    EXPECT_TRUE(llama_vocab_is_eog(vocab, tokens[0])) << relative;
  }
  llama_log_set(quiet_log, nullptr);
}

}  // namespace
