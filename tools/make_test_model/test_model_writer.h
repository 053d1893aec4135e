#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrane::tools {

// Shape of a random-weight Gemma 4 model: a target ("gemma4") or a drafter ("gemma4-assistant").
struct TestModelShape {
  std::string preset;
  std::string arch;       // "gemma4" or "gemma4-assistant"
  std::string name;       // general.name
  std::string file_name;  // written inside the output folder
  uint32_t n_ctx_train = 0;
  uint32_t n_embd = 0;
  uint32_t n_embd_out = 0;  // drafter only: the target's hidden size
  uint32_t n_head = 0;
  uint32_t n_head_kv = 0;
  uint32_t head_dim_full = 0;
  uint32_t head_dim_swa = 0;
  float partial_rotary_full = 0.25f;  // full-attention layers rotate this share of each head
  std::vector<bool> swa_layers;       // true = sliding-window layer; one entry per layer
  std::vector<uint32_t> n_ff;         // one entry per layer
  uint32_t n_kv_shared_layers = 0;    // the last layers reuse earlier layers' KV cache
  uint32_t n_embd_per_layer = 0;      // per-layer token embeddings (0 = none)
  uint32_t sliding_window = 512;
  float rope_base = 1e6f;
  float rope_base_swa = 1e4f;
  float rms_eps = 1e-6f;
  float final_logit_softcapping = 30.0f;
  uint64_t seed = 0x6b657374;
  // Weights shaped so that sampled answers are ordinary word pieces that end with the
  // end-of-turn token after a few dozen tokens (the demo model), instead of pure noise.
  bool shaped_for_demo = false;
};

// Where the tokenizer and chat template come from.
struct TokenizerSource {
  std::filesystem::path vocab_gguf;     // a vocab-only GGUF whose tokenizer.* keys are copied
  std::filesystem::path chat_template;  // Jinja text stored as tokenizer.chat_template
};

// Names of the built-in presets, in the order `make_test_model --help` lists them.
std::vector<std::string> test_model_presets();

// The shape (dimensions, layers, tensor types) of a built-in preset; throws std::invalid_argument
// for an unknown name.
TestModelShape test_model_shape(const std::string& preset);

// Checks the layer layout llama.cpp relies on (KV sharing order, head sizes, block sizes);
// throws std::invalid_argument naming the first problem.
void validate_test_model_shape(const TestModelShape& model);

// Writes the GGUF to `out_file` (through a temporary file renamed into place); returns the
// number of bytes written. Throws std::runtime_error on any I/O or format failure.
uint64_t write_test_model(const TestModelShape& model, const TokenizerSource& tokenizer,
                          const std::filesystem::path& out_file);

}  // namespace kestrane::tools
