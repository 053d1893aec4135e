/*
 * Loads GGUF models through llama.cpp, checks that a drafter fits its target, and prepares each
 * generation before make_llama_stream takes over. load comes first: it fills the LlamaModel whose
 * vocabulary, templates, context and prompt states the later calls use, after as_llama has checked
 * the object's real type. A drafter goes from load_drafter to validate_drafter_compatibility,
 * which binds it to the target, and stream_generate binds it again for each run that uses it.
 * Templates turn messages into prompt text, and one shared tokenising step turns that text into
 * tokens.
 */
#include "backend/core/llama_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <gguf.h>
#include <llama-cpp.h>
#include <llama.h>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/core/llama_runtime_init.h"
#include "backend/core/llama_stream.h"
#include "backend/core/typed_errors.h"
#include "chat.h"
#include "common.h"

namespace kestrane {

// load looks each text up in the vocabulary, so the order here does not matter. The size is
// repeated in the header's declaration and must change with it.
const char* const GEMMA4_HIDDEN_TOKENS[7] = {"<|channel>",   "<channel|>",       "<|tool_call>",
                                             "<tool_call|>", "<|tool_response>", "<tool_response|>",
                                             "<|\"|>"};

namespace {

namespace fs = std::filesystem;

// Returning true lets the load go on; false would make llama.cpp abort it. Having a callback at
// all replaces the library's default one, which prints dots.
bool no_progress(float, void*) { return true; }

// llama.cpp returns the value's full length without the terminator, even when the buffer was too
// short, and a negative number when the key is missing. A 300-byte value makes the first call
// return 300, the buffer grow to 301 and the second call fill it; the final resize drops the
// terminator.
std::optional<std::string> meta_string(const llama_model* model, const std::string& key) {
  std::string buf(256, '\0');
  int32_t n = llama_model_meta_val_str(model, key.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // Equality counts as too short because the terminator needs a byte: 255 characters fit in 256
  // bytes, 256 do not.
  if (static_cast<size_t>(n) >= buf.size()) {
    buf.assign(static_cast<size_t>(n) + 1, '\0');
    n = llama_model_meta_val_str(model, key.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A missing key and a value that is not an integer both give nothing, so callers cannot tell them
// apart.
std::optional<long long> meta_integer(const llama_model* model, const std::string& key) {
  auto text = meta_string(model, key);
  return text ? parse_int(*text) : std::nullopt;
}

// Exact comparison of doubles works here because 4 and 8 have exact representations. No width
// means an unquantised half-precision cache, and a width such as 6 raises.
ggml_type kv_cache_type(const std::optional<double>& bits) {
  if (!bits) return GGML_TYPE_F16;
  if (*bits == 8.0) return GGML_TYPE_Q8_0;
  if (*bits == 4.0) return GGML_TYPE_Q4_0;
  throw ValueError("kv_bits " + float_repr(*bits) +
                   " is not supported by llama.cpp: supported KV cache widths are 4 and 8");
}

void note_quant_scheme(const std::optional<double>& bits, const std::string& scheme) {
  if (!bits) return;
  static std::mutex mutex;
  static std::set<std::string> noted;
  std::lock_guard<std::mutex> lock(mutex);
  // insert both tests and records the name, so a scheme is reported once per process however many
  // generations ask for it. The lock is needed because the set is shared by all callers.
  if (scheme == "uniform" || !noted.insert(scheme).second) return;
  std::fprintf(stderr,
               "Kestrane: KV cache scheme '%s' has no llama.cpp equivalent; using %s block "
               "quantisation\n",
               scheme.c_str(), *bits == 8.0 ? "q8_0" : "q4_0");
}

// --- runtime objects ------------------------------------------------------------------------

class LlamaPromptCache : public PromptCache {};

// Holds findings only, no tokenizer or encoder. The three media flags start true and only
// read_projector_parts changes them, so a model without a projector file keeps them; tokenizer
// stays false until load has confirmed one.
class LlamaProcessor : public RuntimeProcessor {
 public:
  std::string implementation_name() const override { return implementation; }
  bool has_part(std::string_view part) const override {
    if (part == "tokenizer") return tokenizer;
    if (part == "image_processor") return image_processor;
    if (part == "video_processor") return video_processor;
    if (part == "feature_extractor") return feature_extractor;
    return false;
  }

  std::string implementation;
  bool tokenizer = false;
  bool image_processor = true;
  bool video_processor = true;
  bool feature_extractor = true;
};

// The interface passes base references, so a model from another runtime could arrive here; the
// checked cast turns that into an error instead of undefined behaviour. The result refers to the
// same object and takes no ownership.
LlamaModel& as_llama(RuntimeModel& model) {
  auto* m = dynamic_cast<LlamaModel*>(&model);
  if (m == nullptr) throw RuntimeError("the model was not loaded by llama.cpp");
  return *m;
}

LlamaDrafter& as_llama(RuntimeDrafter& drafter) {
  auto* d = dynamic_cast<LlamaDrafter*>(&drafter);
  if (d == nullptr) throw RuntimeError("the drafter was not loaded by llama.cpp");
  return *d;
}

llama_model_ptr load_gguf(const std::string& file) {
  llama_model_params mparams = llama_model_default_params();
  mparams.progress_callback = no_progress;
  // Cleared just before the load, so that the text with_first_error adds comes from this file and
  // not from an earlier failure.
  clear_first_error();
  llama_model_ptr model(llama_model_load_from_file(file.c_str(), mparams));
  if (!model) throw RuntimeError(with_first_error("llama.cpp could not load " + file));
  return model;
}

// Reads the projector's metadata only. The vision encoder serves images and video; the
// projector type stands for the feature extraction.
void read_projector_parts(const std::string& file, LlamaProcessor& processor) {
  // The first field stops gguf from allocating tensor data and the null asks for no tensor
  // context, which leaves just the key-value metadata to read.
  gguf_init_params params{true, nullptr};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_from_file(file.c_str(), params),
                                                        &gguf_free);
  if (!g) throw RuntimeError("cannot read the projector file " + file);
  // The type is tested before the value is read because gguf asserts on a mismatch, which would
  // end the process. A missing key has a negative id and counts as false.
  auto flag = [&](const char* key) {
    const int64_t id = gguf_find_key(g.get(), key);
    return id >= 0 && gguf_get_kv_type(g.get(), id) == GGUF_TYPE_BOOL &&
           gguf_get_val_bool(g.get(), id);
  };
  auto present = [&](const char* key) { return gguf_find_key(g.get(), key) >= 0; };
  const bool vision = flag("clip.has_vision_encoder");
  processor.image_processor = vision;
  processor.video_processor = vision;
  processor.feature_extractor = present("clip.projector_type") ||
                                present("clip.vision.projector_type") ||
                                present("clip.audio.projector_type");
}

std::vector<common_chat_msg> to_chat_messages(const std::vector<PromptMessage>& messages) {
  std::vector<common_chat_msg> out;
  out.reserve(messages.size());
  for (const PromptMessage& m : messages) {
    common_chat_msg msg;
    msg.role = m.role;
    msg.content = m.content;
    out.push_back(std::move(msg));
  }
  return out;
}

// Serves both the probe in load and the real prompts, so a template that passed the probe is later
// applied with the same settings. Only role and content reach the template, and the text ends
// where the assistant's turn begins.
common_chat_params render_template(const LlamaModel& model,
                                   const std::vector<PromptMessage>& messages,
                                   bool enable_thinking) {
  if (!model.templates) throw RuntimeError("the model has no chat template");
  common_chat_templates_inputs inputs;
  inputs.messages = to_chat_messages(messages);
  inputs.use_jinja = true;
  inputs.add_generation_prompt = true;
  inputs.enable_thinking = enable_thinking;  // its default is on: always set it
  return common_chat_templates_apply(model.templates.get(), inputs);
}

// With bos_text "<bos>", the prompt "<bos>Hi" is left alone and its written marker becomes the
// token, while "Hi" gets the token from the vocabulary. The last argument of common_tokenize
// parses special tokens; without it the template's turn markers would be split into ordinary text
// pieces.
std::vector<llama_token> tokenize_prompt(const LlamaModel& model, const std::string& prompt) {
  // The template may write <bos> itself; the vocabulary adds it otherwise: exactly one.
  const bool add_bos = llama_vocab_get_add_bos(model.vocab) && !model.bos_text.empty() &&
                       !prompt.starts_with(model.bos_text);
  return common_tokenize(model.vocab, prompt, add_bos, true);
}

}  // namespace

// --- configuration --------------------------------------------------------------------------

LlamaRuntimeConfig LlamaRuntimeConfig::from_environment() {
  LlamaRuntimeConfig config;
  auto read = [](const char* name, int& target) {
    const char* value = std::getenv(name);
    // An unset variable leaves the default in place.
    if (value == nullptr) return;
    const std::optional<long long> n = parse_int(value);
    // The upper bound keeps the cast to int in range: 3000000000 reads as a long long but would
    // not fit.
    if (!n || *n <= 0 || *n > 1'000'000'000) {
      throw ValueError(std::string(name) + " must be a positive integer, not " +
                       py_str_repr(value));
    }
    target = static_cast<int>(*n);
  };
  read("MODEL_CONTEXT_SIZE", config.context_size);
  read("MODEL_THREADS", config.threads);
  // Spaces around the digit are accepted, but a variable that is set and blank raises instead of
  // counting as unset.
  if (const char* full = std::getenv("MODEL_SWA_FULL"); full != nullptr) {
    const std::string value = strip(full);
    if (value != "0" && value != "1") {
      throw ValueError("MODEL_SWA_FULL must be 0 or 1, not " + py_str_repr(full));
    }
    config.full_sliding_window_cache = value == "1";
  }
  return config;
}

// --- LlamaRuntime ---------------------------------------------------------------------------

LlamaRuntime::LlamaRuntime(LlamaRuntimeConfig config) : config_(std::move(config)) {
  // Zero or less means one thread per physical core, with at least one should the count come back
  // as zero. The context size has no such fallback, and a config built by hand can carry a bad
  // one, hence the check below.
  if (config_.threads <= 0) config_.threads = std::max(1, common_cpu_get_num_physical_cores());
  if (config_.context_size <= 0) throw ValueError("the context size must be positive");
}

LlamaRuntime::~LlamaRuntime() = default;

void LlamaRuntime::disable_generate_progress() { install_quiet_logging(); }

LoadedModel LlamaRuntime::load(const std::string& model_path) {
  install_quiet_logging();
  init_llama_runtime();
  // Worked out before any file is opened, so an unsupported kv_bits fails without the cost of
  // loading a model. The batch size is clamped, not refused: 0 becomes 1 and 10000 becomes 4096.
  const ContextShape shape{
      kv_cache_type(config_.kv_bits),
      static_cast<int>(std::clamp<long long>(config_.prefill_step_size, 1, 4096))};
  const ResolvedModelFiles files = resolve_model_files(model_path);

  auto model = std::make_shared<LlamaModel>();
  model->file = files.model_file;
  model->model = load_gguf(files.model_file);
  // The vocabulary belongs to the llama model, so this pointer is valid only as long as
  // model->model is.
  model->vocab = llama_model_get_vocab(model->model.get());
  model->architecture = meta_string(model->model.get(), "general.architecture").value_or("");
  model->threads = config_.threads;
  model->swa_full = config_.full_sliding_window_cache;
  const int n_ctx_train = llama_model_n_ctx_train(model->model.get());
  // With 32768 configured, a model trained on 8192 tokens gets 8192 and one trained on 131072 gets
  // 32768. A model that reports no training length gets the configured size.
  model->n_ctx =
      n_ctx_train > 0 ? std::min(config_.context_size, n_ctx_train) : config_.context_size;

  auto processor = std::make_shared<LlamaProcessor>();
  const std::optional<std::string> tokenizer_model =
      meta_string(model->model.get(), "tokenizer.ggml.model");
  processor->tokenizer = tokenizer_model && llama_vocab_n_tokens(model->vocab) > 0;
  std::string template_kind = "no";
  // A template can initialise and still fail to render, so one short message is rendered as a
  // test, which also reveals the format. A failure does not stop the load: the templates are
  // dropped, and apply_chat_template raises when it is called.
  try {
    model->templates = common_chat_templates_init(model->model.get(), "");
    const common_chat_params probe = render_template(*model, {{"user", "Hi"}}, false);
    template_kind = common_chat_format_name(probe.format);
  } catch (const std::exception&) {
    model->templates.reset();
  }
  const bool gemma4_template = model->templates && template_kind == "peg-gemma4";
  if (processor->tokenizer && gemma4_template) {
    processor->implementation = GEMMA4_PROCESSOR_IMPLEMENTATION;
  } else {
    // Spells out what was found instead: with neither part present it reads "llama.cpp no
    // tokenizer and no chat template".
    processor->implementation = "llama.cpp " + tokenizer_model.value_or("no") + " tokenizer and " +
                                template_kind + " chat template";
  }
  if (files.projector_file) read_projector_parts(*files.projector_file, *processor);

  if (model->templates) {
    const llama_token bos = llama_vocab_bos(model->vocab);
    // The final true renders special tokens as text; without it the marker would come back empty
    // and tokenize_prompt could not recognise a prompt that already starts with it.
    if (bos != LLAMA_TOKEN_NULL) model->bos_text = common_token_to_piece(model->vocab, bos, true);
    for (const char* text : GEMMA4_HIDDEN_TOKENS) {
      const std::vector<llama_token> ids = common_tokenize(model->vocab, text, false, true);
      // A text that splits into several tokens is not a token of this vocabulary, and hiding its
      // first piece would hide ordinary output.
      if (ids.size() == 1) model->hidden_tokens.insert(ids.front());
    }
  }
  // Comes last because the context size, thread count and sliding-window setting have to be on the
  // model first.
  model->make_context(shape);
  return {model, processor};
}

// The object is empty: the cached tokens are kept with the LlamaModel, so a new one does not by
// itself make a prompt start cold.
std::shared_ptr<PromptCache> LlamaRuntime::new_prompt_cache() {
  return std::make_shared<LlamaPromptCache>();
}

LoadedDrafter LlamaRuntime::load_drafter(const std::string& draft_model_path,
                                         const std::optional<std::string>& kind) {
  install_quiet_logging();
  init_llama_runtime();
  // Checked before the file is loaded. Leaving the kind out is accepted, and the result names
  // "mtp" either way.
  if (kind && *kind != "mtp") {
    throw ValueError("Draft kind '" + *kind +
                     "' is not supported with llama.cpp for Gemma 4: use 'mtp'");
  }
  const ResolvedModelFiles files = resolve_model_files(draft_model_path);
  auto drafter = std::make_shared<LlamaDrafter>();
  drafter->file = files.model_file;
  drafter->model = load_gguf(files.model_file);
  drafter->architecture = meta_string(drafter->model.get(), "general.architecture").value_or("");
  // A file without an architecture key reads as '' and is refused here as well.
  if (drafter->architecture != "gemma4-assistant") {
    throw ValueError("The drafter " + files.model_file + " is a '" + drafter->architecture +
                     "' model, not a Gemma 4 assistant (gemma4-assistant) drafter");
  }
  return {drafter, "mtp"};
}

// Binding is the last step, so a drafter that fails a check is not bound by this call.
void LlamaRuntime::validate_drafter_compatibility(RuntimeModel& model, RuntimeDrafter& drafter,
                                                  const std::string& kind) {
  LlamaModel& target = as_llama(model);
  LlamaDrafter& draft = as_llama(drafter);
  if (kind != "mtp") throw ValueError("Draft kind '" + kind + "' is not supported: use 'mtp'");
  // llama.cpp asserts on each of these instead of failing: check them first.
  if (target.architecture != "gemma4") {
    throw ValueError("An MTP drafter needs a Gemma 4 model, not '" + target.architecture + "'");
  }
  const llama_model* t = target.model.get();
  const llama_model* d = draft.model.get();
  if (llama_model_n_layer_nextn(d) <= 0) {
    throw ValueError("The drafter " + draft.file + " has no multi-token prediction layers");
  }
  // The drafter takes the target's hidden states as input, so the two widths must be equal.
  if (llama_model_n_embd_out(d) != llama_model_n_embd_out(t)) {
    throw ValueError("The drafter expects hidden states of width " +
                     std::to_string(llama_model_n_embd_out(d)) + " but the model has " +
                     std::to_string(llama_model_n_embd_out(t)));
  }
  // Both models must use the same token ids for drafted tokens to mean anything to the target.
  // Only the counts are compared, not the token texts.
  if (llama_vocab_n_tokens(llama_model_get_vocab(d)) != llama_vocab_n_tokens(target.vocab)) {
    throw ValueError("The drafter's vocabulary (" +
                     std::to_string(llama_vocab_n_tokens(llama_model_get_vocab(d))) +
                     " tokens) differs from the model's (" +
                     std::to_string(llama_vocab_n_tokens(target.vocab)) + ")");
  }
  // The drafter attends over the target's last sliding and full layers.
  for (const char* key :
       {"attention.key_length", "attention.key_length_swa", "attention.value_length",
        "attention.value_length_swa", "attention.head_count_kv"}) {
    const auto mine = meta_integer(d, "gemma4-assistant." + std::string(key));
    const auto theirs = meta_integer(t, "gemma4." + std::string(key));
    // A key is compared only when both files give it as an integer: 256 against 512 raises, while
    // a key absent from either side is passed over.
    if (mine && theirs && *mine != *theirs) {
      throw ValueError("The drafter's " + std::string(key) + " (" + std::to_string(*mine) +
                       ") does not match the model's (" + std::to_string(*theirs) + ")");
    }
  }
  draft.bind(target);
}

std::string LlamaRuntime::apply_chat_template(RuntimeModel& model, RuntimeProcessor&,
                                              const std::vector<PromptMessage>& messages,
                                              bool enable_thinking) {
  return render_template(as_llama(model), messages, enable_thinking).prompt;
}

std::unique_ptr<GenerationStream> LlamaRuntime::stream_generate(RuntimeModel& model,
                                                                RuntimeProcessor&,
                                                                const std::string& prompt,
                                                                const GenerationArguments& args) {
  LlamaModel& m = as_llama(model);
  // Stricter than load, which clamps such a value to 1; here the clamp below only matters above
  // 4096.
  if (args.prefill_step_size <= 0) throw ValueError("prefill_step_size must be positive");
  if (args.kv_bits) note_quant_scheme(args.kv_bits, args.kv_quant_scheme.value_or(""));
  const ContextShape wanted{kv_cache_type(args.kv_bits), static_cast<int>(std::clamp<long long>(
                                                             args.prefill_step_size, 1, 4096))};
  // Keep a larger batch than asked: stepping by the smaller size works on it.
  ContextShape shape = wanted;
  // With a batch of 512 in place, a request for 256 keeps the context and its cached prompts,
  // while 1024 asks for a new shape. Another KV type does so whatever the batch size, since the
  // existing cells are stored in the old type.
  if (m.ctx && m.shape.kv_type == wanted.kv_type && m.shape.n_batch >= wanted.n_batch) {
    shape = m.shape;
  }
  m.make_context(shape);

  LlamaDrafter* drafter = nullptr;
  if (args.draft_model) {
    drafter = &as_llama(*args.draft_model);
    const long long block = args.draft_block_size.value_or(DEFAULT_DRAFT_BLOCK);
    if (block < 1 || block > MAX_DRAFT_BLOCK) {
      throw ValueError("draft_block_size must be between 1 and " + std::to_string(MAX_DRAFT_BLOCK) +
                       ", not " + std::to_string(block));
    }
    // Done after make_context and on every run, because the drafter works over the target's KV
    // cache and the context may have been replaced since the last binding.
    drafter->bind(m);
  }

  std::vector<llama_token> tokens = tokenize_prompt(m, prompt);
  if (tokens.empty()) throw ValueError("The prompt is empty");
  // Measured against the model's own n_ctx, which may be smaller than the configured size.
  check_prompt_fits(tokens.size(), static_cast<size_t>(m.n_ctx));
  return make_llama_stream(m, drafter, std::move(tokens), args);
}

// Takes the same path as stream_generate, so the result matches what a generation evaluates,
// begin-of-sequence token included.
std::vector<int32_t> LlamaRuntime::prompt_tokens(RuntimeModel& model, const std::string& prompt) {
  return tokenize_prompt(as_llama(model), prompt);
}

// Gives LLAMA_TOKEN_NULL when the vocabulary has no such token.
int32_t LlamaRuntime::bos_token(RuntimeModel& model) {
  return llama_vocab_bos(as_llama(model).vocab);
}

size_t LlamaRuntime::last_reused_tokens(RuntimeModel& model) { return as_llama(model).last_reused; }

void LlamaRuntime::drop_prompt_states(RuntimeModel& model) {
  LlamaModel& m = as_llama(model);
  m.clear_memory(nullptr);
}

// Counts the active state only, not the others held beside it. The empty test must come first, as
// there is then no element for the active index.
size_t LlamaRuntime::cached_tokens(RuntimeModel& model) {
  const LlamaModel& m = as_llama(model);
  return m.sequences.empty() ? 0 : m.sequences[static_cast<size_t>(m.active)].tokens.size();
}

}  // namespace kestrane
