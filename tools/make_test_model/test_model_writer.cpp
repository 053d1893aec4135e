#include "tools/make_test_model/test_model_writer.h"

#include <ggml.h>
#include <gguf.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kestrane::tools {
namespace {

constexpr uint32_t FTYPE_MOSTLY_Q4_0 = 2;  // llama_ftype value stored in general.file_type
constexpr size_t Q4_0_BLOCK = 32;
constexpr size_t Q4_0_BLOCK_BYTES = 18;  // fp16 scale + 16 bytes of packed nibbles

std::vector<bool> repeat_pattern(const std::vector<bool>& unit, size_t times) {
  std::vector<bool> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// The tiny target: four layers, sliding/full alternating so that with two shared layers the
// last KV layer is full and the one before it sliding (what llama.cpp's KV reuse expects),
// and the target's last two layers are sliding then full (what the drafter shares).
TestModelShape tiny_shape() {
  TestModelShape s;
  s.preset = "tiny";
  s.arch = "gemma4";
  s.name = "Gemma 4 tiny (random weights)";
  s.file_name = "gemma4-tiny.gguf";
  s.n_ctx_train = 32768;
  s.n_embd = 128;
  s.n_head = 2;
  s.n_head_kv = 1;
  s.head_dim_full = 64;
  s.head_dim_swa = 32;
  s.swa_layers = {true, false, true, false};
  s.n_ff.assign(4, 256);
  s.n_kv_shared_layers = 2;
  return s;
}

// The tiny shape with weights shaped for the demo (see shape_for_demo).
TestModelShape demo_shape() {
  TestModelShape s = tiny_shape();
  s.preset = "demo";
  s.name = "Gemma 4 demo (random weights)";
  s.file_name = "gemma4-demo.gguf";
  s.shaped_for_demo = true;
  return s;
}

TestModelShape tiny_assistant_shape() {
  TestModelShape s;
  s.preset = "tiny-assistant";
  s.arch = "gemma4-assistant";
  s.name = "Gemma 4 tiny assistant (random weights)";
  s.file_name = "gemma4-tiny-assistant.gguf";
  s.n_ctx_train = 32768;
  s.n_embd = 64;
  s.n_embd_out = 128;
  s.n_head = 2;
  s.n_head_kv = 1;
  s.head_dim_full = 64;
  s.head_dim_swa = 32;
  s.swa_layers = {true, false};
  s.n_ff.assign(2, 128);
  return s;
}

// Gemma 4 E2B's published dimensions: 35 layers (four sliding, one full), the last 20 sharing
// KV and using a double-wide MLP, 256-wide per-layer embeddings.
TestModelShape e2b_shape() {
  TestModelShape s;
  s.preset = "e2b";
  s.arch = "gemma4";
  s.name = "Gemma 4 E2B shape (random weights)";
  s.file_name = "gemma4-e2b-random-q4_0.gguf";
  s.n_ctx_train = 131072;
  s.n_embd = 1536;
  s.n_head = 8;
  s.n_head_kv = 1;
  s.head_dim_full = 512;
  s.head_dim_swa = 256;
  s.swa_layers = repeat_pattern({true, true, true, true, false}, 7);
  s.n_kv_shared_layers = 20;
  for (size_t i = 0; i < 35; ++i) s.n_ff.push_back(i < 15 ? 6144 : 12288);
  s.n_embd_per_layer = 256;
  return s;
}

// A drafter sized for the E2B shape; its attention reads the target's KV, so head sizes and
// KV heads follow the target.
TestModelShape e2b_assistant_shape() {
  TestModelShape s;
  s.preset = "e2b-assistant";
  s.arch = "gemma4-assistant";
  s.name = "Gemma 4 E2B assistant shape (random weights)";
  s.file_name = "gemma4-e2b-assistant-random-q4_0.gguf";
  s.n_ctx_train = 131072;
  s.n_embd = 256;
  s.n_embd_out = 1536;
  s.n_head = 4;
  s.n_head_kv = 1;
  s.head_dim_full = 512;
  s.head_dim_swa = 256;
  s.swa_layers = {true, true, true, false};
  s.n_ff.assign(4, 2048);
  return s;
}

// --- random data ---------------------------------------------------------------------------

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float symmetric() {
    return static_cast<float>(next() >> 40) / static_cast<float>(1 << 23) - 1.0f;
  }
};

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// How one tensor's values are made.
struct TensorRecipe {
  enum Kind { RANDOM, CONSTANT, ROPE_FREQS, ROWS } kind = RANDOM;
  float value = 0.0f;      // CONSTANT: the value; RANDOM: the standard deviation
  uint32_t n_rotated = 0;  // ROPE_FREQS: leading frequency pairs that rotate
  // ROWS: fills one row (ne[0] values) at a time, rows in order; quantised as the tensor is.
  std::function<void(int64_t row, float* values, int64_t n)> rows;
  std::string seed_name;  // RANDOM: draw from this tensor name's stream instead of its own
};

TensorRecipe recipe_of(TensorRecipe::Kind kind, float value, uint32_t n_rotated = 0) {
  TensorRecipe r;
  r.kind = kind;
  r.value = value;
  r.n_rotated = n_rotated;
  return r;
}

struct PlannedTensor {
  ggml_tensor* tensor;
  TensorRecipe recipe;
};

class TensorPlan {
 public:
  explicit TensorPlan(size_t max_tensors) {
    ggml_init_params params{ggml_tensor_overhead() * max_tensors + 1024, nullptr, true};
    ctx_.reset(ggml_init(params));
    if (!ctx_) throw std::runtime_error("ggml_init failed");
  }

  // A weight matrix or vector. One-dimensional tensors stay F32 (norms, scales); matrices
  // are Q4_0 when their rows split into whole blocks, else F16.
  void add(const std::string& name, std::vector<int64_t> ne, TensorRecipe recipe) {
    ggml_type type = GGML_TYPE_F32;
    if (ne.size() >= 2) type = ne[0] % Q4_0_BLOCK == 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_F16;
    ggml_tensor* t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    tensors_.push_back({t, recipe});
  }

  void random(const std::string& name, std::vector<int64_t> ne) {
    // Scaled by fan-in so activations stay of order one through the random network.
    const float stddev = 1.0f / std::sqrt(static_cast<float>(ne[0]));
    add(name, std::move(ne), recipe_of(TensorRecipe::RANDOM, stddev));
  }
  void constant(const std::string& name, std::vector<int64_t> ne, float value) {
    add(name, std::move(ne), recipe_of(TensorRecipe::CONSTANT, value));
  }

  // Replaces the recipe of a tensor already planned.
  void reshape(const std::string& name, TensorRecipe recipe) {
    for (PlannedTensor& p : tensors_) {
      if (name == ggml_get_name(p.tensor)) {
        p.recipe = std::move(recipe);
        return;
      }
    }
    throw std::logic_error("no tensor " + name + " to reshape");
  }

  const std::vector<PlannedTensor>& tensors() const { return tensors_; }

 private:
  struct ContextFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
  };
  std::unique_ptr<ggml_context, ContextFree> ctx_;
  std::vector<PlannedTensor> tensors_;
};

std::string blk(size_t layer, const char* what) {
  return "blk." + std::to_string(layer) + "." + what + ".weight";
}

// The blocks of either model, in the order llama.cpp lists them. Layers from `kv_from` on
// read another layer's KV and own no K/V projections; `n_pl` > 0 adds the per-layer
// embedding input.
void plan_layers(const TestModelShape& s, size_t kv_from, int64_t n_pl, TensorPlan& plan) {
  const int64_t n_embd = s.n_embd;
  bool rope_freqs_done = false;
  for (size_t il = 0; il < s.swa_layers.size(); ++il) {
    const bool swa = s.swa_layers[il];
    const int64_t hd = swa ? s.head_dim_swa : s.head_dim_full;
    const bool has_kv = il < kv_from;
    const int64_t n_ff = s.n_ff[il];
    plan.constant(blk(il, "attn_norm"), {n_embd}, 1.0f);
    plan.random(blk(il, "attn_q"), {n_embd, hd * s.n_head});
    if (has_kv) {
      plan.random(blk(il, "attn_k"), {n_embd, hd * s.n_head_kv});
      plan.random(blk(il, "attn_v"), {n_embd, hd * s.n_head_kv});
    }
    plan.random(blk(il, "attn_output"), {hd * s.n_head, n_embd});
    plan.constant(blk(il, "attn_q_norm"), {hd}, 1.0f);
    if (has_kv) plan.constant(blk(il, "attn_k_norm"), {hd}, 1.0f);
    plan.constant(blk(il, "post_attention_norm"), {n_embd}, 1.0f);
    plan.constant(blk(il, "layer_output_scale"), {1}, 1.0f);
    if (!swa && !rope_freqs_done) {
      // One table shared by every full-attention layer (proportional RoPE).
      const auto pairs = static_cast<uint32_t>(s.head_dim_full / 2);
      plan.add("rope_freqs.weight", {s.head_dim_full / 2},
               recipe_of(TensorRecipe::ROPE_FREQS, 0.0f,
                         static_cast<uint32_t>(static_cast<float>(pairs) * s.partial_rotary_full)));
      rope_freqs_done = true;
    }
    plan.constant(blk(il, "ffn_norm"), {n_embd}, 1.0f);
    plan.random(blk(il, "ffn_gate"), {n_embd, n_ff});
    plan.random(blk(il, "ffn_up"), {n_embd, n_ff});
    plan.random(blk(il, "ffn_down"), {n_ff, n_embd});
    plan.constant(blk(il, "post_ffw_norm"), {n_embd}, 1.0f);
    if (n_pl > 0) {
      plan.random(blk(il, "inp_gate"), {n_embd, n_pl});
      plan.random(blk(il, "proj"), {n_pl, n_embd});
      plan.constant(blk(il, "post_norm"), {n_embd}, 1.0f);
    }
  }
}

void plan_target(const TestModelShape& s, int64_t n_vocab, TensorPlan& plan) {
  const int64_t n_embd = s.n_embd;
  const size_t n_layer = s.swa_layers.size();
  const int64_t n_pl = s.n_embd_per_layer;

  plan.random("token_embd.weight", {n_embd, n_vocab});
  if (n_pl > 0) {
    plan.random("per_layer_token_embd.weight", {n_pl * static_cast<int64_t>(n_layer), n_vocab});
    plan.random("per_layer_model_proj.weight", {n_embd, n_pl * static_cast<int64_t>(n_layer)});
    plan.constant("per_layer_proj_norm.weight", {n_pl}, 1.0f);
  }
  plan.constant("output_norm.weight", {n_embd}, 1.0f);
  plan_layers(s, n_layer - s.n_kv_shared_layers, n_pl, plan);
}

// A drafter's layers all read the target's KV.
void plan_assistant(const TestModelShape& s, int64_t n_vocab, TensorPlan& plan) {
  const int64_t n_embd = s.n_embd;
  const int64_t n_backbone = s.n_embd_out;

  plan.random("token_embd.weight", {n_embd, n_vocab});
  plan.constant("output_norm.weight", {n_embd}, 1.0f);
  plan.random("nextn.pre_projection.weight", {2 * n_backbone, n_embd});
  plan.random("nextn.post_projection.weight", {n_embd, n_backbone});
  plan_layers(s, 0, 0, plan);
}

// --- the demo model ------------------------------------------------------------------------
//
// Random weights make a model that samples any of the 262k tokens (control tokens, <unused>
// slots, byte pieces) and almost never the end-of-turn token. The demo model keeps random
// weights for meaning but shapes where the output logits land. Gemma ties the output
// projection to the token embedding and has no biases, so a bias is built in the residual
// stream instead:
//
// - Dimension 0 is a constant channel. Layer 0's feed-forward block has gate == up, so every
//   hidden unit gives gelu(g) * g >= 0, and a down projection that writes only dimension 0
//   with positive weights: its output is always (v > 0, 0, ...), which the post-norm turns
//   into exactly (sqrt(n_embd), 0, ...) times its weight. No other block writes dimension 0
//   (post-norm weight 0 there) or reads it (pre-norm weight 0), so the final hidden state's
//   dimension 0 is the same large positive value at every position.
// - A token's logit is then (dimension 0 of its embedding row) * that constant + a random
//   content term. Rows of tokens that must never be sampled get a strongly negative
//   dimension 0; words get 0 and pieces without a leading space a little less; the end-of-turn row
//   gets a positive value and no content, so its logit is a fixed level the content-driven word
//   pieces sit around, which sets how often a step ends the answer.
namespace demo {

constexpr float BIAS = 1600.0f;           // the constant channel's value in the residual stream
constexpr float LAYER_INPUT_GAIN = 4.0f;  // pre-norm weight on the content dimensions
constexpr float LAST_BLOCK_GAIN = 64.0f;  // post-norm weight of the last block's output
constexpr float BANNED = -0.25f;          // dimension 0 of a row that is never sampled
constexpr float END_OF_TURN = 0.052f;     // dimension 0 of the end-of-turn row
constexpr float CONTINUATION = -0.02f;    // dimension 0 of a piece without a space: rarer
constexpr float OUTPUT_BIAS_GAIN = 8.0f;  // output-norm weight on the constant channel
constexpr float OUTPUT_CONTENT_GAIN = 3.0f;
// Dimension 32 marks the last token of the generation prompt, so that the first step does not
// end the answer before it starts: that token's row and the end-of-turn row both hold 1 there,
// and a negative output-norm weight turns their product into a large negative logit. (Its own
// quantisation block, so the end-of-turn row's dimension 0 stays exact.)
constexpr int64_t MARK_DIM = 32;
constexpr float PROMPT_END_MARK = 1.0f;
constexpr float OUTPUT_PROMPT_END_GAIN = -40.0f;
constexpr const char* END_OF_TURN_TOKEN = "<turn|>";
constexpr const char* PROMPT_END_TOKEN = "<channel|>";  // ends the prompt when thinking is off
constexpr int32_t TOKEN_TYPE_NORMAL = 1;                // llama.cpp's LLAMA_TOKEN_TYPE_NORMAL

enum class TokenClass { BANNED, WORD, CONTINUATION, END_OF_TURN, PROMPT_END };

// A word: the tokenizer's space mark (U+2581) then a lower-case or capitalised ASCII word.
// A word piece: a word, a lower-case continuation, or a lone comma or full stop.
bool is_word(const std::string& text, size_t start) {
  if (start >= text.size()) return false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    const bool lower = c >= 'a' && c <= 'z';
    if (!lower && !(i == start && c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

TokenClass word_piece_class(const std::string& text) {
  static const std::string SPACE = "\xe2\x96\x81";
  if (text == "," || text == ".") return TokenClass::CONTINUATION;
  if (text.rfind(SPACE, 0) == 0)
    return is_word(text, SPACE.size()) ? TokenClass::WORD : TokenClass::BANNED;
  return is_word(text, 0) && text[0] >= 'a' ? TokenClass::CONTINUATION : TokenClass::BANNED;
}

std::vector<TokenClass> classify_tokens(const gguf_context* g) {
  const int64_t tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
  const int64_t types = gguf_find_key(g, "tokenizer.ggml.token_type");
  if (tokens < 0 || types < 0 || gguf_get_arr_type(g, types) != GGUF_TYPE_INT32 ||
      gguf_get_arr_n(g, types) != gguf_get_arr_n(g, tokens)) {
    throw std::runtime_error("the vocab has no usable token types for the demo model");
  }
  const auto* type = static_cast<const int32_t*>(gguf_get_arr_data(g, types));
  std::vector<TokenClass> out(gguf_get_arr_n(g, tokens), TokenClass::BANNED);
  bool found_end = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string text = gguf_get_arr_str(g, tokens, i);
    if (text == END_OF_TURN_TOKEN) {
      out[i] = TokenClass::END_OF_TURN;
      found_end = true;
    } else if (text == PROMPT_END_TOKEN) {
      out[i] = TokenClass::PROMPT_END;
    } else if (type[i] == TOKEN_TYPE_NORMAL) {
      out[i] = word_piece_class(text);
    }
  }
  if (!found_end) throw std::runtime_error(std::string("the vocab has no ") + END_OF_TURN_TOKEN);
  return out;
}

TensorRecipe rows(std::function<void(int64_t row, float* values, int64_t n)> fill) {
  TensorRecipe r;
  r.kind = TensorRecipe::ROWS;
  r.rows = std::move(fill);
  return r;
}

bool reserved(int64_t dim) { return dim == 0 || dim == MARK_DIM; }

// A norm weight of `dim0` on the constant channel, `mark` on the prompt-end mark and `rest`
// elsewhere.
TensorRecipe channel_split(float dim0, float mark, float rest) {
  return rows([dim0, mark, rest](int64_t, float* v, int64_t n) {
    std::fill(v, v + n, rest);
    v[0] = dim0;
    v[MARK_DIM] = mark;
  });
}

void shape_for_demo(const TestModelShape& s, const std::vector<TokenClass>& classes,
                    TensorPlan& plan) {
  const float root_embd = std::sqrt(static_cast<float>(s.n_embd));
  // Token rows: random content, the reserved dimensions by class.
  const float content = 1.7320508f / root_embd;  // uniform with deviation 1/sqrt(n_embd)
  plan.reshape("token_embd.weight", rows([&classes, content, rng = SplitMix64{s.seed}](
                                             int64_t row, float* v, int64_t n) mutable {
                 const TokenClass c = classes[static_cast<size_t>(row)];
                 for (int64_t i = 0; i < n; ++i) {
                   const float x = rng.symmetric() * content;
                   v[i] = c == TokenClass::END_OF_TURN || reserved(i) ? 0.0f : x;
                 }
                 const bool end = c == TokenClass::END_OF_TURN;
                 v[0] = end                             ? END_OF_TURN
                        : c == TokenClass::WORD         ? 0.0f
                        : c == TokenClass::CONTINUATION ? CONTINUATION
                                                        : BANNED;
                 v[MARK_DIM] = end || c == TokenClass::PROMPT_END ? PROMPT_END_MARK : 0.0f;
               }));
  plan.reshape("output_norm.weight",
               channel_split(OUTPUT_BIAS_GAIN, OUTPUT_PROMPT_END_GAIN, OUTPUT_CONTENT_GAIN));
  for (size_t il = 0; il < s.swa_layers.size(); ++il) {
    plan.reshape(blk(il, "attn_norm"), channel_split(0.0f, 0.0f, LAYER_INPUT_GAIN));
    plan.reshape(blk(il, "ffn_norm"), channel_split(0.0f, 0.0f, LAYER_INPUT_GAIN));
    plan.reshape(blk(il, "post_attention_norm"), channel_split(0.0f, 0.0f, 1.0f));
    plan.reshape(blk(il, "post_ffw_norm"), channel_split(0.0f, 0.0f, 1.0f));
  }
  // The last block's output outweighs everything before it, so the content part of the final
  // hidden state has nearly the same length at every step and the word pieces' logits keep
  // one spread around the end-of-turn level.
  plan.reshape(blk(s.swa_layers.size() - 1, "post_ffw_norm"),
               channel_split(0.0f, 0.0f, LAST_BLOCK_GAIN));
  // Layer 0's feed-forward block writes the constant channel and nothing else.
  const float n_ff = static_cast<float>(s.n_ff[0]);
  TensorRecipe up;
  up.value = 1.0f / root_embd;
  up.seed_name = blk(0, "ffn_gate");
  plan.reshape(blk(0, "ffn_gate"), up);
  plan.reshape(blk(0, "ffn_up"), up);
  plan.reshape(blk(0, "ffn_down"), rows([n_ff](int64_t row, float* v, int64_t n) {
                 std::fill(v, v + n, row == 0 ? 1.0f / std::sqrt(n_ff) : 0.0f);
               }));
  plan.reshape(blk(0, "post_ffw_norm"), channel_split(BIAS / root_embd, 0.0f, 0.0f));
}

}  // namespace demo

// --- metadata ------------------------------------------------------------------------------

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// llama.cpp's vocab loader takes these tokens as ends of generation by their text, and
// warns that the model is probably broken when one is not typed as a control token; the vocab
// file types "</s>" and "<|tool_response>" as ordinary ones.
constexpr const char* END_OF_GENERATION_TEXTS[] = {"<eos>", "<turn|>", "<|tool_response>", "</s>"};
constexpr int32_t TOKEN_TYPE_CONTROL = 3;  // llama.cpp's LLAMA_TOKEN_TYPE_CONTROL

void type_end_of_generation_tokens_as_control(gguf_context* g) {
  const int64_t tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
  const int64_t types = gguf_find_key(g, "tokenizer.ggml.token_type");
  if (tokens < 0 || types < 0 || gguf_get_arr_type(g, types) != GGUF_TYPE_INT32 ||
      gguf_get_arr_n(g, types) != gguf_get_arr_n(g, tokens)) {
    return;
  }
  const size_t n = gguf_get_arr_n(g, types);
  const auto* type = static_cast<const int32_t*>(gguf_get_arr_data(g, types));
  std::vector<int32_t> typed(type, type + n);
  for (size_t i = 0; i < n; ++i) {
    const std::string text = gguf_get_arr_str(g, tokens, i);
    for (const char* end : END_OF_GENERATION_TEXTS) {
      if (text == end) typed[i] = TOKEN_TYPE_CONTROL;
    }
  }
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, typed.data(), n);
}

// The tokenizer.* keys of the vocab file, with the chat template replaced and the ends of
// generation typed as llama.cpp expects.
GgufPtr load_tokenizer(const TokenizerSource& source, int64_t& n_vocab) {
  gguf_init_params params{true, nullptr};
  GgufPtr vocab(gguf_init_from_file(source.vocab_gguf.c_str(), params));
  if (!vocab) throw std::runtime_error("cannot read vocab GGUF " + source.vocab_gguf.string());
  const int64_t tokens = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
  if (tokens < 0)
    throw std::runtime_error("no tokenizer.ggml.tokens in " + source.vocab_gguf.string());
  n_vocab = static_cast<int64_t>(gguf_get_arr_n(vocab.get(), tokens));

  GgufPtr out(gguf_init_empty());
  gguf_set_kv(out.get(), vocab.get());
  for (int64_t i = gguf_get_n_kv(out.get()) - 1; i >= 0; --i) {
    const std::string key = gguf_get_key(out.get(), i);
    if (key.rfind("tokenizer.", 0) != 0) gguf_remove_key(out.get(), key.c_str());
  }
  // The template inside the vocab file is outdated; the model card's template replaces it.
  const std::string chat_template = read_text_file(source.chat_template);
  gguf_set_val_str(out.get(), "tokenizer.chat_template", chat_template.c_str());
  type_end_of_generation_tokens_as_control(out.get());
  return out;
}

void set_arch_keys(gguf_context* g, const TestModelShape& s) {
  const std::string a = s.arch + ".";
  auto key = [&](const char* k) { return a + k; };
  gguf_set_val_str(g, "general.architecture", s.arch.c_str());
  gguf_set_val_str(g, "general.type", "model");
  gguf_set_val_str(g, "general.name", s.name.c_str());
  gguf_set_val_u32(g, "general.file_type", FTYPE_MOSTLY_Q4_0);
  gguf_set_val_u32(g, "general.quantization_version", GGML_QNT_VERSION);

  const auto n_layer = static_cast<uint32_t>(s.swa_layers.size());
  gguf_set_val_u32(g, key("context_length").c_str(), s.n_ctx_train);
  gguf_set_val_u32(g, key("embedding_length").c_str(), s.n_embd);
  gguf_set_val_u32(g, key("block_count").c_str(), n_layer);
  bool uniform_ff = true;
  for (uint32_t ff : s.n_ff) uniform_ff = uniform_ff && ff == s.n_ff.front();
  if (uniform_ff) {
    gguf_set_val_u32(g, key("feed_forward_length").c_str(), s.n_ff.front());
  } else {
    gguf_set_arr_data(g, key("feed_forward_length").c_str(), GGUF_TYPE_UINT32, s.n_ff.data(),
                      s.n_ff.size());
  }
  gguf_set_val_u32(g, key("attention.head_count").c_str(), s.n_head);
  gguf_set_val_u32(g, key("attention.head_count_kv").c_str(), s.n_head_kv);
  gguf_set_val_f32(g, key("attention.layer_norm_rms_epsilon").c_str(), s.rms_eps);
  gguf_set_val_u32(g, key("attention.key_length").c_str(), s.head_dim_full);
  gguf_set_val_u32(g, key("attention.value_length").c_str(), s.head_dim_full);
  gguf_set_val_u32(g, key("attention.key_length_swa").c_str(), s.head_dim_swa);
  gguf_set_val_u32(g, key("attention.value_length_swa").c_str(), s.head_dim_swa);
  gguf_set_val_u32(g, key("attention.sliding_window").c_str(), s.sliding_window);
  // llama.cpp reads the layer pattern as a bool array; any other element type fails the load.
  std::vector<uint8_t> pattern(s.swa_layers.begin(), s.swa_layers.end());
  gguf_set_arr_data(g, key("attention.sliding_window_pattern").c_str(), GGUF_TYPE_BOOL,
                    pattern.data(), pattern.size());
  gguf_set_val_f32(g, key("rope.freq_base").c_str(), s.rope_base);
  gguf_set_val_f32(g, key("rope.freq_base_swa").c_str(), s.rope_base_swa);
  // Full layers rotate every dimension but mask the tail through rope_freqs.
  gguf_set_val_u32(g, key("rope.dimension_count").c_str(), s.head_dim_full);
  gguf_set_val_u32(g, key("rope.dimension_count_swa").c_str(), s.head_dim_swa);

  if (s.arch == "gemma4") {
    gguf_set_val_u32(g, key("attention.shared_kv_layers").c_str(), s.n_kv_shared_layers);
    gguf_set_val_u32(g, key("embedding_length_per_layer_input").c_str(), s.n_embd_per_layer);
    gguf_set_val_f32(g, key("final_logit_softcapping").c_str(), s.final_logit_softcapping);
  } else {
    gguf_set_val_u32(g, key("embedding_length_out").c_str(), s.n_embd_out);
    gguf_set_val_u32(g, key("nextn_predict_layers").c_str(), n_layer);
  }
}

// --- tensor data ---------------------------------------------------------------------------

class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
      throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  ~OutputFile() {
    if (file_) std::fclose(file_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  FILE* get() { return file_; }
  void write(const void* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
      throw std::runtime_error("write failed for " + path_.string() + ": " + std::strerror(errno));
    }
    written_ += size;
  }
  void pad_to(uint64_t offset) {
    static const char zeros[64] = {};
    while (written_ < offset) write(zeros, std::min<uint64_t>(sizeof(zeros), offset - written_));
  }
  void set_written(uint64_t n) { written_ = n; }
  uint64_t written() const { return written_; }
  void close() {
    const bool ok = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) throw std::runtime_error("cannot finish writing " + path_.string());
  }

 private:
  std::filesystem::path path_;
  FILE* file_ = nullptr;
  uint64_t written_ = 0;
};

void write_tensor_data(const PlannedTensor& planned, uint64_t seed, OutputFile& out) {
  const ggml_tensor* t = planned.tensor;
  const TensorRecipe& r = planned.recipe;
  const int64_t n = ggml_nelements(t);
  SplitMix64 rng{seed ^ fnv1a(r.seed_name.empty() ? ggml_get_name(t) : r.seed_name)};
  constexpr int64_t CHUNK = 1 << 20;  // values per buffer

  if (r.kind == TensorRecipe::ROWS) {
    const int64_t per_row = t->ne[0];
    std::vector<float> row(static_cast<size_t>(per_row));
    std::vector<uint8_t> bytes(ggml_row_size(t->type, per_row));
    for (int64_t i = 0; i < n / per_row; ++i) {
      r.rows(i, row.data(), per_row);
      if (t->type == GGML_TYPE_F32) {
        out.write(row.data(), row.size() * sizeof(float));
      } else {
        ggml_quantize_chunk(t->type, row.data(), bytes.data(), 0, 1, per_row, nullptr);
        out.write(bytes.data(), bytes.size());
      }
    }
    return;
  }

  if (t->type == GGML_TYPE_Q4_0) {
    // Random nibbles under one scale: uniform codes in [-8, 7] have a deviation of about 4.6.
    const ggml_fp16_t d = ggml_fp32_to_fp16(r.value / 4.6f);
    std::vector<uint8_t> buf;
    for (int64_t done = 0; done < n; done += CHUNK) {
      const int64_t blocks = std::min(CHUNK, n - done) / static_cast<int64_t>(Q4_0_BLOCK);
      buf.resize(static_cast<size_t>(blocks) * Q4_0_BLOCK_BYTES);
      uint8_t* p = buf.data();
      for (int64_t b = 0; b < blocks; ++b, p += Q4_0_BLOCK_BYTES) {
        std::memcpy(p, &d, sizeof(d));
        const uint64_t lo = rng.next(), hi = rng.next();
        std::memcpy(p + 2, &lo, 8);
        std::memcpy(p + 10, &hi, 8);
      }
      out.write(buf.data(), buf.size());
    }
    return;
  }

  std::vector<float> values;
  std::vector<ggml_fp16_t> halves;
  for (int64_t done = 0; done < n; done += CHUNK) {
    const int64_t count = std::min(CHUNK, n - done);
    values.resize(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      switch (r.kind) {
        case TensorRecipe::RANDOM:
          values[i] = rng.symmetric() * r.value * 1.7320508f;  // uniform with that deviation
          break;
        case TensorRecipe::CONSTANT:
          values[i] = r.value;
          break;
        case TensorRecipe::ROPE_FREQS:
          // Unrotated pairs get a huge factor, which makes their angle vanish.
          values[i] = (done + i) < static_cast<int64_t>(r.n_rotated) ? 1.0f : 1e30f;
          break;
        case TensorRecipe::ROWS:  // written row by row above
          break;
      }
    }
    if (t->type == GGML_TYPE_F16) {
      halves.resize(values.size());
      ggml_fp32_to_fp16_row(values.data(), halves.data(), count);
      out.write(halves.data(), halves.size() * sizeof(ggml_fp16_t));
    } else {
      out.write(values.data(), values.size() * sizeof(float));
    }
  }
}

}  // namespace

std::vector<std::string> test_model_presets() {
  return {"tiny", "tiny-assistant", "demo", "e2b", "e2b-assistant"};
}

TestModelShape test_model_shape(const std::string& preset) {
  if (preset == "tiny") return tiny_shape();
  if (preset == "demo") return demo_shape();
  if (preset == "tiny-assistant") return tiny_assistant_shape();
  if (preset == "e2b") return e2b_shape();
  if (preset == "e2b-assistant") return e2b_assistant_shape();
  throw std::invalid_argument("unknown preset '" + preset + "'");
}

void validate_test_model_shape(const TestModelShape& s) {
  auto fail = [&](const std::string& why) {
    throw std::invalid_argument("preset '" + s.preset + "': " + why);
  };
  const size_t n_layer = s.swa_layers.size();
  if (s.arch != "gemma4" && s.arch != "gemma4-assistant") fail("unknown architecture " + s.arch);
  if (n_layer == 0 || s.n_ff.size() != n_layer)
    fail("need one layer type and one FFN width per layer");
  if (s.n_embd % Q4_0_BLOCK != 0) fail("embedding width must be a multiple of 32");
  if (s.n_head == 0 || s.n_head_kv == 0 || s.n_head % s.n_head_kv != 0) fail("bad head counts");
  if (s.head_dim_full % 2 != 0 || s.head_dim_swa % 2 != 0) fail("head sizes must be even");
  bool any_full = false, any_swa = false;
  for (bool swa : s.swa_layers) (swa ? any_swa : any_full) = true;
  if (!any_full || !any_swa) fail("need both sliding and full layers");
  if (s.arch == "gemma4") {
    if (n_layer < 2 || s.n_kv_shared_layers > n_layer - 2) fail("at least two layers must own KV");
    // Shared layers reuse the last KV layer of their kind: that must be full, with a sliding
    // layer just before it.
    const size_t kv = n_layer - s.n_kv_shared_layers;
    if (s.n_kv_shared_layers > 0 && (s.swa_layers[kv - 1] || !s.swa_layers[kv - 2])) {
      fail("the last two KV layers must be sliding then full");
    }
    // A drafter reads the target's last full layer and the sliding layer before it.
    if (s.swa_layers[n_layer - 1] || !s.swa_layers[n_layer - 2]) {
      fail("the last two layers must be sliding then full");
    }
    // Per-layer embeddings would write into the demo's constant channel.
    if (s.shaped_for_demo && (s.n_embd_per_layer != 0 || s.n_embd < 64)) {
      fail("demo shaping needs at least 64 dimensions and no per-layer input");
    }
  } else {
    if (s.shaped_for_demo) fail("demo shaping is for a target model");
    if (s.n_embd_out == 0 || s.n_embd_out == s.n_embd) {
      fail("a drafter's embedding_length_out must be the target's (different) hidden size");
    }
    if (s.n_kv_shared_layers != 0 || s.n_embd_per_layer != 0) fail("drafters own no KV");
  }
}

uint64_t write_test_model(const TestModelShape& model, const TokenizerSource& tokenizer,
                          const std::filesystem::path& out_file) {
  validate_test_model_shape(model);
  int64_t n_vocab = 0;
  GgufPtr tokenizer_keys = load_tokenizer(tokenizer, n_vocab);

  GgufPtr g(gguf_init_empty());
  set_arch_keys(g.get(), model);
  gguf_set_kv(g.get(), tokenizer_keys.get());

  TensorPlan plan(64 + model.swa_layers.size() * 24);
  if (model.arch == "gemma4") {
    plan_target(model, n_vocab, plan);
  } else {
    plan_assistant(model, n_vocab, plan);
  }
  std::vector<demo::TokenClass> classes;
  if (model.shaped_for_demo) {
    classes = demo::classify_tokens(tokenizer_keys.get());
    demo::shape_for_demo(model, classes, plan);
  }
  for (const PlannedTensor& p : plan.tensors()) gguf_add_tensor(g.get(), p.tensor);

  std::error_code ec;
  std::filesystem::create_directories(out_file.parent_path(), ec);
  if (ec)
    throw std::runtime_error("cannot create " + out_file.parent_path().string() + ": " +
                             ec.message());
  const std::filesystem::path tmp =
      out_file.string() + ".tmp-" + std::to_string(static_cast<long>(::getpid()));
  try {
    OutputFile out(tmp);
    if (!gguf_write_to_file_ptr(g.get(), out.get(), /*only_meta=*/true)) {
      throw std::runtime_error("cannot write GGUF metadata to " + tmp.string());
    }
    const long meta = std::ftell(out.get());
    if (meta < 0) throw std::runtime_error("cannot tell position in " + tmp.string());
    out.set_written(static_cast<uint64_t>(meta));
    const uint64_t data_start = static_cast<uint64_t>(meta);
    for (int64_t i = 0; i < gguf_get_n_tensors(g.get()); ++i) {
      out.pad_to(data_start + gguf_get_tensor_offset(g.get(), i));
      write_tensor_data(plan.tensors()[static_cast<size_t>(i)], model.seed, out);
    }
    out.pad_to(GGML_PAD(out.written(), gguf_get_alignment(g.get())));
    const uint64_t total = out.written();
    out.close();
    std::filesystem::rename(tmp, out_file);
    return total;
  } catch (...) {
    std::filesystem::remove(tmp, ec);
    throw;
  }
}

}  // namespace kestrane::tools
