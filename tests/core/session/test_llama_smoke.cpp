// The model runtime end to end on the tiny random-weight Gemma 4 fixture: load, chat template
// through llama.cpp's common library, tokenisation, greedy decoding, the generation's sampler,
// and the drafter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

#include "backend/core/llama_runtime_init.h"
#include "backend/core/llama_stream.h"
#include "chat.h"
#include "common.h"
#include "sampling.h"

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

std::vector<std::string> sampler_names(common_sampler* sampler) {
  llama_sampler* chain = common_sampler_get(sampler);
  std::vector<std::string> names;
  for (int i = 0; i < llama_sampler_chain_n(chain); ++i) {
    names.emplace_back(llama_sampler_name(llama_sampler_chain_get(chain, i)));
  }
  return names;
}

// The composition every generation's sampler had before greedy calls took the top token
// directly: penalties, top-k, top-p, temperature, then a draw over what is left.
common_sampler_ptr full_chain(const llama_model* model, const kestrane::GenerationArguments& args,
                              const std::vector<llama_token>& prompt) {
  common_params_sampling sp;
  sp.temp = static_cast<float>(args.temperature);
  sp.top_p = static_cast<float>(args.top_p);
  sp.top_k = static_cast<int32_t>(args.top_k);
  sp.min_p = 0.0f;
  sp.penalty_repeat = static_cast<float>(args.repetition_penalty);
  sp.penalty_last_n = static_cast<int32_t>(args.repetition_context_size);
  sp.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K,
                 COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_TEMPERATURE};
  common_sampler_ptr sampler(common_sampler_init(model, sp));
  const size_t first = prompt.size() > static_cast<size_t>(sp.penalty_last_n)
                           ? prompt.size() - static_cast<size_t>(sp.penalty_last_n)
                           : 0;
  for (size_t i = first; i < prompt.size(); ++i) {
    common_sampler_accept(sampler.get(), prompt[i], false);
  }
  return sampler;
}

// At temperature 0 the generation's sampler picks, token by token from the same logits, what
// the full chain picks, the repetition penalty included, and hands its draw one candidate
// instead of the whole vocabulary.
TEST(LlamaSmoke, GreedySamplerPicksWhatTheFullChainPicksFromOneCandidate) {
  REQUIRE_TINY_MODEL(m);
  const llama_vocab* vocab = llama_model_get_vocab(m.model.get());
  std::vector<llama_token> prompt =
      common_tokenize(m.ctx.get(), render(m.model.get(), false), true, true);
  struct Case {
    const char* name;
    double top_p;
    long long top_k;
    double penalty;
    long long window;
  };
  const std::vector<Case> cases = {
      {"greedy", 1.0, 0, 1.0, 0},
      {"greedy with a repetition penalty", 1.0, 0, 1.5, 64},
      {"greedy under top-k and top-p", 0.95, 64, 1.05, 80},
  };
  std::vector<std::vector<llama_token>> picked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::GenerationArguments args;
    args.temperature = 0.0;
    args.top_p = c.top_p;
    args.top_k = c.top_k;
    args.repetition_penalty = c.penalty;
    args.repetition_context_size = c.window;
    common_sampler_ptr greedy = kestrane::make_llama_sampler(m.model.get(), args, prompt);
    common_sampler_ptr reference = full_chain(m.model.get(), args, prompt);

    llama_memory_clear(llama_get_memory(m.ctx.get()), true);
    llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
    std::vector<llama_token>& tokens = picked.emplace_back();
    llama_token next = 0;
    while (tokens.size() < 32) {
      ASSERT_EQ(llama_decode(m.ctx.get(), batch), 0);
      next = common_sampler_sample(greedy.get(), m.ctx.get(), -1);
      ASSERT_EQ(common_sampler_get_candidates(greedy.get(), false)->size, 1u);
      ASSERT_EQ(next, common_sampler_sample(reference.get(), m.ctx.get(), -1))
          << "token " << tokens.size();
      common_sampler_accept(greedy.get(), next, true);
      common_sampler_accept(reference.get(), next, true);
      tokens.push_back(next);
      if (llama_vocab_is_eog(vocab, next)) break;
      batch = llama_batch_get_one(&next, 1);
    }
  }
  // The penalty changed the picks, so the comparison saw it applied.
  EXPECT_NE(picked[0], picked[1]);
}

// Above temperature 0 the sampler is the full chain, as before.
TEST(LlamaSmoke, SamplingAboveTemperatureZeroKeepsTheFullChain) {
  REQUIRE_TINY_MODEL(m);
  kestrane::GenerationArguments args;
  args.temperature = 0.6;
  args.top_p = 0.95;
  args.top_k = 64;
  args.repetition_penalty = 1.05;
  args.repetition_context_size = 80;
  const std::vector<llama_token> prompt = {llama_vocab_bos(llama_model_get_vocab(m.model.get()))};
  EXPECT_EQ(sampler_names(kestrane::make_llama_sampler(m.model.get(), args, prompt).get()),
            sampler_names(full_chain(m.model.get(), args, prompt).get()));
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
