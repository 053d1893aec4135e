#include "backend/core/llama_runtime.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include <gguf.h>
#include <llama-cpp.h>
#include <llama.h>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/llama_runtime_init.h"
#include "backend/core/typed_errors.h"
#include "chat.h"
#include "common.h"
#include "log.h"
#include "sampling.h"
#include "speculative.h"

namespace kestrane {

const char* const GEMMA4_HIDDEN_TOKENS[7] = {"<|channel>",   "<channel|>",       "<|tool_call>",
                                             "<tool_call|>", "<|tool_response>", "<tool_response|>",
                                             "<|\"|>"};

namespace {

namespace fs = std::filesystem;

// Drafts longer than this buy nothing on a CPU and only grow the verification batch.
constexpr long long MAX_DRAFT_BLOCK = 16;
constexpr long long DEFAULT_DRAFT_BLOCK = 3;

// --- quiet logging --------------------------------------------------------------------------

std::mutex g_log_mutex;
std::string g_last_error;

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN) return;
  std::fputs(text, stderr);
  if (level == GGML_LOG_LEVEL_ERROR) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_last_error = strip(text);
  }
}

void install_quiet_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    common_log_set_verbosity_thold(LOG_LEVEL_WARN);
  });
}

void clear_last_error() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_last_error.clear();
}

std::string with_last_error(std::string message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_last_error.empty()) message += " (" + g_last_error + ")";
  return message;
}

bool no_progress(float, void*) { return true; }

double peak_memory_gb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;  // ru_maxrss is in KiB
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> meta_string(const llama_model* model, const std::string& key) {
  std::string buf(256, '\0');
  int32_t n = llama_model_meta_val_str(model, key.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  if (static_cast<size_t>(n) >= buf.size()) {
    buf.assign(static_cast<size_t>(n) + 1, '\0');
    n = llama_model_meta_val_str(model, key.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<long long> meta_integer(const llama_model* model, const std::string& key) {
  auto text = meta_string(model, key);
  return text ? parse_int(*text) : std::nullopt;
}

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
  if (scheme == "uniform" || !noted.insert(scheme).second) return;
  std::fprintf(stderr,
               "Kestrane: KV cache scheme '%s' has no llama.cpp equivalent; using %s block "
               "quantisation\n",
               scheme.c_str(), *bits == 8.0 ? "q8_0" : "q4_0");
}

// --- runtime objects ------------------------------------------------------------------------

struct ContextShape {
  ggml_type kv_type = GGML_TYPE_F16;
  int n_batch = 512;
  bool operator==(const ContextShape&) const = default;
};

// The settings the target context and the drafter's context beside it share.
llama_context_params context_params(uint32_t n_ctx, const ContextShape& shape, int threads) {
  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = n_ctx;
  cparams.n_batch = static_cast<uint32_t>(shape.n_batch);
  cparams.n_ubatch = static_cast<uint32_t>(shape.n_batch);
  cparams.n_seq_max = 1;
  cparams.n_threads = threads;
  cparams.n_threads_batch = threads;
  cparams.type_k = shape.kv_type;
  cparams.type_v = shape.kv_type;
  // A quantised V cache needs flash attention.
  cparams.flash_attn_type =
      shape.kv_type == GGML_TYPE_F16 ? LLAMA_FLASH_ATTN_TYPE_AUTO : LLAMA_FLASH_ATTN_TYPE_ENABLED;
  cparams.no_perf = true;
  return cparams;
}

class LlamaPromptCache : public PromptCache {};

class LlamaDrafter;

class LlamaModel : public RuntimeModel {
 public:
  std::optional<std::string> model_type() const override { return architecture; }

  llama_model_ptr model;
  llama_context_ptr ctx;
  ContextShape shape;
  common_chat_templates_ptr templates;
  const llama_vocab* vocab = nullptr;
  std::string architecture;
  std::string file;
  int n_ctx = 0;
  int threads = 1;
  bool swa_full = true;
  std::set<llama_token> hidden_tokens;
  std::string bos_text;

  // Tokens held in sequence 0 of `ctx`, and the cache object they belong to.
  std::vector<llama_token> cached;
  std::weak_ptr<PromptCache> cache_owner;
  size_t last_reused = 0;

  void clear_memory(llama_context* draft_ctx) {
    if (ctx) llama_memory_clear(llama_get_memory(ctx.get()), true);
    if (draft_ctx != nullptr && llama_get_memory(draft_ctx) != nullptr) {
      llama_memory_clear(llama_get_memory(draft_ctx), true);
    }
    cached.clear();
  }

  void make_context(const ContextShape& wanted) {
    if (ctx && shape == wanted) return;
    ctx.reset();
    cached.clear();
    llama_context_params cparams = context_params(static_cast<uint32_t>(n_ctx), wanted, threads);
    cparams.swa_full = swa_full;
    clear_last_error();
    ctx.reset(llama_init_from_model(model.get(), cparams));
    if (!ctx) {
      throw MemoryError(with_last_error("llama.cpp could not create a context of " +
                                        std::to_string(n_ctx) + " tokens for " + file));
    }
    shape = wanted;
  }
};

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

class LlamaDrafter : public RuntimeDrafter {
 public:
  llama_model_ptr model;
  std::string file;
  std::string architecture;
  llama_context_ptr ctx;              // MTP context over the target's memory
  llama_context* bound_to = nullptr;  // the target context `ctx` was made for

  void bind(LlamaModel& target) {
    if (ctx && bound_to == target.ctx.get()) return;
    ctx.reset();
    llama_context_params cparams =
        context_params(llama_n_ctx(target.ctx.get()), target.shape, target.threads);
    cparams.ctx_type = LLAMA_CONTEXT_TYPE_MTP;
    cparams.ctx_other = target.ctx.get();
    clear_last_error();
    ctx.reset(llama_init_from_model(model.get(), cparams));
    if (!ctx) {
      bound_to = nullptr;
      throw RuntimeError(with_last_error("llama.cpp could not run the drafter " + file +
                                         " beside " + target.file));
    }
    bound_to = target.ctx.get();
  }
};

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
  clear_last_error();
  llama_model_ptr model(llama_model_load_from_file(file.c_str(), mparams));
  if (!model) throw RuntimeError(with_last_error("llama.cpp could not load " + file));
  return model;
}

// Reads the projector's metadata only. The vision encoder serves images and video; the
// projector type stands for the feature extraction.
void read_projector_parts(const std::string& file, LlamaProcessor& processor) {
  gguf_init_params params{true, nullptr};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_from_file(file.c_str(), params),
                                                        &gguf_free);
  if (!g) throw RuntimeError("cannot read the projector file " + file);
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

std::vector<llama_token> tokenize_prompt(const LlamaModel& model, const std::string& prompt) {
  // The template may write <bos> itself; the vocabulary adds it otherwise: exactly one.
  const bool add_bos = llama_vocab_get_add_bos(model.vocab) && !model.bos_text.empty() &&
                       !prompt.starts_with(model.bos_text);
  return common_tokenize(model.vocab, prompt, add_bos, true);
}

// --- generation -----------------------------------------------------------------------------

struct BatchDeleter {
  void operator()(llama_batch* b) const {
    llama_batch_free(*b);
    delete b;
  }
};
using BatchPtr = std::unique_ptr<llama_batch, BatchDeleter>;

BatchPtr make_batch(int n_tokens) {
  return BatchPtr(new llama_batch(llama_batch_init(n_tokens, 0, 1)));
}

class LlamaStream : public GenerationStream {
 public:
  LlamaStream(LlamaModel& model, LlamaDrafter* drafter, std::vector<llama_token> prompt,
              const GenerationArguments& args)
      : m_(model), drafter_(drafter), prompt_(std::move(prompt)), args_(args) {
    max_tokens_ = args.max_tokens;
    step_ = static_cast<int>(std::min<long long>(args.prefill_step_size, m_.shape.n_batch));
    if (drafter_ != nullptr) {
      const long long block = args.draft_block_size.value_or(DEFAULT_DRAFT_BLOCK);
      draft_max_ = static_cast<int>(block);
    }
  }

  ~LlamaStream() override {
    try {
      settle_cache();
    } catch (...) {
    }
  }

  std::optional<GenerationChunk> next() override {
    if (!pending_.empty()) return pop();
    if (finished_) return std::nullopt;
    try {
      if (!started_) {
        started_ = true;
        start();
      } else {
        advance();
      }
    } catch (...) {
      // Whatever sits in the context now is unknown: start cold next time.
      m_.clear_memory(drafter_ ? drafter_->ctx.get() : nullptr);
      in_kv_.clear();
      finished_ = true;
      throw;
    }
    if (!pending_.empty()) return pop();
    return std::nullopt;
  }

  bool cancelled() const override { return cancelled_; }

 private:
  bool stop_requested() const { return args_.should_stop && args_.should_stop(); }

  GenerationChunk pop() {
    GenerationChunk c = std::move(pending_.front());
    pending_.pop_front();
    return c;
  }

  GenerationChunk chunk(std::string text) const {
    GenerationChunk c;
    c.text = std::move(text);
    c.prompt_tokens = static_cast<long long>(prompt_.size());
    c.generation_tokens = generated_;
    const double prefill = prefill_end_ - prefill_start_;
    c.prompt_tps = prefill > 0 ? static_cast<double>(evaluated_) / prefill : 0.0;
    const double decode = now_seconds() - prefill_end_;
    c.generation_tps =
        decode > 0 && generated_ > 0 ? static_cast<double>(generated_) / decode : 0.0;
    c.peak_memory = peak_memory_gb();
    return c;
  }

  void finish(const char* reason) {
    finished_ = true;
    GenerationChunk last = chunk(decoder_.flush());
    last.finish_reason = reason;
    pending_.push_back(std::move(last));
  }

  llama_memory_t memory() const { return llama_get_memory(m_.ctx.get()); }
  llama_context* draft_ctx() const { return drafter_ ? drafter_->ctx.get() : nullptr; }

  void remove_tail(llama_pos from) {
    bool ok = llama_memory_seq_rm(memory(), 0, from, -1);
    if (llama_context* d = draft_ctx(); d != nullptr && llama_get_memory(d) != nullptr) {
      ok = llama_memory_seq_rm(llama_get_memory(d), 0, from, -1) && ok;
    }
    if (!ok) throw RuntimeError("llama.cpp could not trim the prompt cache");
  }

  // Leaves the context holding exactly in_kv_, and the model's record saying so.
  void settle_cache() {
    if (!started_) return;
    const size_t kv_end = static_cast<size_t>(llama_memory_seq_pos_max(memory(), 0) + 1);
    if (kv_end > in_kv_.size()) {
      if (!llama_memory_seq_rm(memory(), 0, static_cast<llama_pos>(in_kv_.size()), -1)) {
        m_.clear_memory(draft_ctx());
        return;
      }
      if (llama_context* d = draft_ctx(); d != nullptr && llama_get_memory(d) != nullptr) {
        llama_memory_seq_rm(llama_get_memory(d), 0, static_cast<llama_pos>(in_kv_.size()), -1);
      }
    }
    m_.cached = in_kv_;
  }

  // How much of the cached sequence the new prompt can keep.
  size_t reusable_prefix() {
    auto owner = m_.cache_owner.lock();
    if (!args_.prompt_cache_state || owner != args_.prompt_cache_state) {
      m_.clear_memory(draft_ctx());
      m_.cache_owner = args_.prompt_cache_state;
      return 0;
    }
    const std::vector<llama_token>& cached = m_.cached;
    size_t n = 0;
    while (n < cached.size() && n < prompt_.size() && cached[n] == prompt_[n]) ++n;
    // At least the prompt's last token is evaluated: its logits start the generation.
    n = std::min(n, prompt_.size() - 1);
    if (n == cached.size()) return n;
    bool ok = n > 0;
    if (ok) {
      // Sliding-window layers keep only the last window: going back needs the cells before
      // the cut to still be there.
      const int n_swa = llama_model_n_swa(m_.model.get());
      const llama_pos pos_min = llama_memory_seq_pos_min(memory(), 0);
      ok = n_swa <= 0 || pos_min <= 0 || pos_min < static_cast<llama_pos>(n) - n_swa;
    }
    if (ok) {
      ok = llama_memory_seq_rm(memory(), 0, static_cast<llama_pos>(n), -1);
      if (llama_context* d = draft_ctx(); ok && d != nullptr && llama_get_memory(d) != nullptr) {
        ok = llama_memory_seq_rm(llama_get_memory(d), 0, static_cast<llama_pos>(n), -1);
      }
    }
    if (!ok) {
      m_.clear_memory(draft_ctx());
      return 0;
    }
    m_.cached.resize(n);
    return n;
  }

  void decode(llama_batch& batch) {
    const int rc = llama_decode(m_.ctx.get(), batch);
    if (rc != 0) {
      throw RuntimeError(with_last_error("llama_decode failed with status " + std::to_string(rc)));
    }
  }

  // Evaluates prompt_[from, to) in steps; logits only for the very last prompt token.
  // Returns false when a stop was asked for between steps.
  bool prefill(size_t from, size_t to, bool logits_at_end, common_speculative* drafter) {
    BatchPtr batch = make_batch(step_);
    for (size_t pos = from; pos < to;) {
      if (pos > from && stop_requested()) return false;
      const size_t end = std::min(to, pos + static_cast<size_t>(step_));
      common_batch_clear(*batch);
      for (size_t i = pos; i < end; ++i) {
        common_batch_add(*batch, prompt_[i], static_cast<llama_pos>(i), {0},
                         logits_at_end && i + 1 == to);
      }
      decode(*batch);
      in_kv_.insert(in_kv_.end(), prompt_.begin() + static_cast<long>(pos),
                    prompt_.begin() + static_cast<long>(end));
      if (drafter != nullptr && !common_speculative_process(drafter, *batch)) {
        throw RuntimeError("the drafter could not process the prompt");
      }
      evaluated_ += static_cast<long long>(end - pos);
      pos = end;
    }
    return true;
  }

  void make_sampler() {
    common_params_sampling sp;
    sp.temp = static_cast<float>(args_.temperature);
    sp.top_p = static_cast<float>(args_.top_p);
    sp.top_k = static_cast<int32_t>(std::max<long long>(0, args_.top_k));
    sp.min_p = 0.0f;  // common's default of 0.05 would change sampling
    sp.penalty_repeat = static_cast<float>(args_.repetition_penalty);
    sp.penalty_last_n = static_cast<int32_t>(std::max<long long>(0, args_.repetition_context_size));
    sp.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K,
                   COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_TEMPERATURE};
    sp.no_perf = true;
    sampler_.reset(common_sampler_init(m_.model.get(), sp));
    if (!sampler_) throw RuntimeError("llama.cpp could not build the sampler");
    // The repetition penalty looks at the prompt's recent tokens too.
    const size_t window = static_cast<size_t>(sp.penalty_last_n);
    const size_t first = prompt_.size() > window ? prompt_.size() - window : 0;
    for (size_t i = first; i < prompt_.size(); ++i) {
      common_sampler_accept(sampler_.get(), prompt_[i], false);
    }
  }

  std::string piece(llama_token token) {
    if (args_.skip_special_tokens && m_.hidden_tokens.count(token) != 0) return {};
    return decoder_.feed(common_token_to_piece(m_.vocab, token, !args_.skip_special_tokens));
  }

  // Emits one generated token; false when the generation ends with it.
  bool accept_token(llama_token token) {
    if (llama_vocab_is_eog(m_.vocab, token)) {
      finish("stop");
      return false;
    }
    ++generated_;
    pending_.push_back(chunk(piece(token)));
    if (generated_ >= max_tokens_) {
      finish("length");
      return false;
    }
    return true;
  }

  void start() {
    prefill_start_ = now_seconds();
    if (max_tokens_ <= 0) {
      prefill_end_ = prefill_start_;
      finish("length");
      return;
    }
    const size_t reused = reusable_prefix();
    m_.last_reused = reused;
    in_kv_ = m_.cached;
    make_sampler();
    if (drafter_ != nullptr) {
      start_speculative(reused);
      return;
    }
    if (!prefill(reused, prompt_.size(), true, nullptr)) {
      cancel();
      return;
    }
    prefill_end_ = now_seconds();
    next_token_ = common_sampler_sample(sampler_.get(), m_.ctx.get(), -1);
    common_sampler_accept(sampler_.get(), next_token_, true);
    accept_token(next_token_);
  }

  void cancel() {
    cancelled_ = true;
    finished_ = true;
  }

  void advance() {
    if (drafter_ != nullptr) {
      step_speculative();
      return;
    }
    if (stop_requested()) {
      cancel();
      return;
    }
    if (static_cast<int>(in_kv_.size()) + 1 >= m_.n_ctx) {
      finish("length");  // the context is full
      return;
    }
    BatchPtr batch = make_batch(1);
    common_batch_add(*batch, next_token_, static_cast<llama_pos>(in_kv_.size()), {0}, true);
    decode(*batch);
    in_kv_.push_back(next_token_);
    next_token_ = common_sampler_sample(sampler_.get(), m_.ctx.get(), -1);
    common_sampler_accept(sampler_.get(), next_token_, true);
    accept_token(next_token_);
  }

  // --- speculative decoding with the MTP drafter (same tokens as plain decoding) ---

  void start_speculative(size_t reused) {
    spec_params_.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    spec_params_.draft.n_max = draft_max_;
    spec_params_.draft.n_min = 0;
    spec_params_.draft.backend_sampling = false;
    spec_params_.draft.ctx_tgt = m_.ctx.get();
    spec_params_.draft.ctx_dft = drafter_->ctx.get();
    spec_.reset(common_speculative_init(spec_params_, 1));
    if (!spec_) throw RuntimeError("llama.cpp could not start speculative decoding");
    // The prompt's last token is evaluated with the first draft.
    if (!prefill(reused, prompt_.size() - 1, false, spec_.get())) {
      cancel();
      return;
    }
    common_speculative_begin(spec_.get(), 0, in_kv_);
    prefill_end_ = now_seconds();
    id_last_ = prompt_.back();
    spec_batch_ = make_batch(draft_max_ + 1);
    step_speculative();
  }

  void step_speculative() {
    if (stop_requested()) {
      cancel();
      return;
    }
    const int n_past = static_cast<int>(in_kv_.size());
    if (n_past + 1 >= m_.n_ctx) {
      finish("length");
      return;
    }
    int n_draft_max = std::min<long long>(draft_max_, m_.n_ctx - n_past - 2);
    n_draft_max = static_cast<int>(std::min<long long>(n_draft_max, max_tokens_ - generated_ - 1));
    n_draft_max = std::max(n_draft_max, 0);
    std::vector<llama_token> draft;
    if (n_draft_max > 0) {
      common_speculative_get_draft_params(spec_.get(), 0) = {
          /* .drafting = */ true,
          /* .n_max    = */ n_draft_max,
          /* .n_past   = */ n_past,
          /* .id_last  = */ id_last_,
          /* .prompt   = */ &in_kv_,
          /* .result   = */ &draft,
      };
      common_speculative_draft(spec_.get());
      if (static_cast<int>(draft.size()) > n_draft_max) draft.resize(n_draft_max);
      // The drafter's memory is the target's; drop what drafting left past the cut.
      if (llama_get_memory(drafter_->ctx.get()) != nullptr) {
        llama_memory_seq_rm(llama_get_memory(drafter_->ctx.get()), 0, n_past, -1);
      }
    }
    common_batch_clear(*spec_batch_);
    common_batch_add(*spec_batch_, id_last_, n_past, {0}, true);
    for (size_t i = 0; i < draft.size(); ++i) {
      common_batch_add(*spec_batch_, draft[i], n_past + 1 + static_cast<int>(i), {0}, true);
    }
    decode(*spec_batch_);
    if (!common_speculative_process(spec_.get(), *spec_batch_)) {
      throw RuntimeError("the drafter could not process the verified tokens");
    }
    const std::vector<llama_token> ids =
        common_sampler_sample_and_accept_n(sampler_.get(), m_.ctx.get(), draft);
    if (ids.empty()) throw RuntimeError("llama.cpp sampled no token");
    common_speculative_accept(spec_.get(), 0, static_cast<uint16_t>(ids.size() - 1));
    drafted_ += static_cast<long long>(draft.size());
    accepted_ += static_cast<long long>(ids.size() - 1);

    // In the context now: id_last_ and the accepted draft tokens (ids[0..n-2]).
    in_kv_.push_back(id_last_);
    for (size_t i = 0; i + 1 < ids.size(); ++i) in_kv_.push_back(ids[i]);
    remove_tail(static_cast<llama_pos>(in_kv_.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!accept_token(ids[i])) {
        // Tokens after the end are not part of the answer; keep the cache to what was said.
        in_kv_.resize(std::min(in_kv_.size(), static_cast<size_t>(n_past) + 1 + i));
        return;
      }
    }
    id_last_ = ids.back();
  }

  LlamaModel& m_;
  LlamaDrafter* drafter_;
  std::vector<llama_token> prompt_;
  GenerationArguments args_;
  long long max_tokens_ = 0;
  int step_ = 512;
  int draft_max_ = 0;

  bool started_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::deque<GenerationChunk> pending_;
  std::vector<llama_token> in_kv_;
  common_sampler_ptr sampler_;
  Utf8StreamDecoder decoder_;
  llama_token next_token_ = LLAMA_TOKEN_NULL;
  long long generated_ = 0;
  long long evaluated_ = 0;
  double prefill_start_ = 0.0;
  double prefill_end_ = 0.0;

  common_params_speculative spec_params_;
  common_speculative_ptr spec_;
  BatchPtr spec_batch_;
  llama_token id_last_ = LLAMA_TOKEN_NULL;
  long long drafted_ = 0;
  long long accepted_ = 0;
};

}  // namespace

// --- configuration --------------------------------------------------------------------------

LlamaRuntimeConfig LlamaRuntimeConfig::from_environment() {
  LlamaRuntimeConfig config;
  auto read = [](const char* name, int& target) {
    const char* value = std::getenv(name);
    if (value == nullptr) return;
    const std::optional<long long> n = parse_int(value);
    if (!n || *n <= 0 || *n > 1'000'000'000) {
      throw ValueError(std::string(name) + " must be a positive integer, not " +
                       py_str_repr(value));
    }
    target = static_cast<int>(*n);
  };
  read("MODEL_CONTEXT_SIZE", config.context_size);
  read("MODEL_THREADS", config.threads);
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
  if (config_.threads <= 0) config_.threads = std::max(1, common_cpu_get_num_physical_cores());
  if (config_.context_size <= 0) throw ValueError("the context size must be positive");
}

LlamaRuntime::~LlamaRuntime() = default;

void LlamaRuntime::disable_generate_progress() { install_quiet_logging(); }

LoadedModel LlamaRuntime::load(const std::string& model_path) {
  install_quiet_logging();
  init_llama_runtime();
  const ContextShape shape{
      kv_cache_type(config_.kv_bits),
      static_cast<int>(std::clamp<long long>(config_.prefill_step_size, 1, 4096))};
  const ResolvedModelFiles files = resolve_model_files(model_path);

  auto model = std::make_shared<LlamaModel>();
  model->file = files.model_file;
  model->model = load_gguf(files.model_file);
  model->vocab = llama_model_get_vocab(model->model.get());
  model->architecture = meta_string(model->model.get(), "general.architecture").value_or("");
  model->threads = config_.threads;
  model->swa_full = config_.full_sliding_window_cache;
  const int n_ctx_train = llama_model_n_ctx_train(model->model.get());
  model->n_ctx =
      n_ctx_train > 0 ? std::min(config_.context_size, n_ctx_train) : config_.context_size;

  auto processor = std::make_shared<LlamaProcessor>();
  const std::optional<std::string> tokenizer_model =
      meta_string(model->model.get(), "tokenizer.ggml.model");
  processor->tokenizer = tokenizer_model && llama_vocab_n_tokens(model->vocab) > 0;
  std::string template_kind = "no";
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
    processor->implementation = "llama.cpp " + tokenizer_model.value_or("no") + " tokenizer and " +
                                template_kind + " chat template";
  }
  if (files.projector_file) read_projector_parts(*files.projector_file, *processor);

  if (model->templates) {
    const llama_token bos = llama_vocab_bos(model->vocab);
    if (bos != LLAMA_TOKEN_NULL) model->bos_text = common_token_to_piece(model->vocab, bos, true);
    for (const char* text : GEMMA4_HIDDEN_TOKENS) {
      const std::vector<llama_token> ids = common_tokenize(model->vocab, text, false, true);
      if (ids.size() == 1) model->hidden_tokens.insert(ids.front());
    }
  }
  model->make_context(shape);
  return {model, processor};
}

std::shared_ptr<PromptCache> LlamaRuntime::new_prompt_cache() {
  return std::make_shared<LlamaPromptCache>();
}

LoadedDrafter LlamaRuntime::load_drafter(const std::string& draft_model_path,
                                         const std::optional<std::string>& kind) {
  install_quiet_logging();
  init_llama_runtime();
  if (kind && *kind != "mtp") {
    throw ValueError("Draft kind '" + *kind +
                     "' is not supported with llama.cpp for Gemma 4: use 'mtp'");
  }
  const ResolvedModelFiles files = resolve_model_files(draft_model_path);
  auto drafter = std::make_shared<LlamaDrafter>();
  drafter->file = files.model_file;
  drafter->model = load_gguf(files.model_file);
  drafter->architecture = meta_string(drafter->model.get(), "general.architecture").value_or("");
  if (drafter->architecture != "gemma4-assistant") {
    throw ValueError("The drafter " + files.model_file + " is a '" + drafter->architecture +
                     "' model, not a Gemma 4 assistant (gemma4-assistant) drafter");
  }
  return {drafter, "mtp"};
}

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
  if (llama_model_n_embd_out(d) != llama_model_n_embd_out(t)) {
    throw ValueError("The drafter expects hidden states of width " +
                     std::to_string(llama_model_n_embd_out(d)) + " but the model has " +
                     std::to_string(llama_model_n_embd_out(t)));
  }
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
  if (args.prefill_step_size <= 0) throw ValueError("prefill_step_size must be positive");
  if (args.kv_bits) note_quant_scheme(args.kv_bits, args.kv_quant_scheme.value_or(""));
  const ContextShape wanted{kv_cache_type(args.kv_bits), static_cast<int>(std::clamp<long long>(
                                                             args.prefill_step_size, 1, 4096))};
  // Keep a larger batch than asked: stepping by the smaller size works on it.
  ContextShape shape = wanted;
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
    drafter->bind(m);
  }

  std::vector<llama_token> tokens = tokenize_prompt(m, prompt);
  if (tokens.empty()) throw ValueError("The prompt is empty");
  if (tokens.size() + 1 > static_cast<size_t>(m.n_ctx)) {
    throw ValueError("The prompt is " + std::to_string(tokens.size()) +
                     " tokens long; the context holds " + std::to_string(m.n_ctx) +
                     " (MODEL_CONTEXT_SIZE)");
  }
  return std::make_unique<LlamaStream>(m, drafter, std::move(tokens), args);
}

std::vector<int32_t> LlamaRuntime::prompt_tokens(RuntimeModel& model, const std::string& prompt) {
  return tokenize_prompt(as_llama(model), prompt);
}

int32_t LlamaRuntime::bos_token(RuntimeModel& model) {
  return llama_vocab_bos(as_llama(model).vocab);
}

size_t LlamaRuntime::last_reused_tokens(RuntimeModel& model) { return as_llama(model).last_reused; }

size_t LlamaRuntime::cached_tokens(RuntimeModel& model) { return as_llama(model).cached.size(); }

}  // namespace kestrane
