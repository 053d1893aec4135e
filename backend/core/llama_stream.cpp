#include "backend/core/llama_stream.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "backend/common/utf8.h"
#include "backend/core/llama_runtime_init.h"
#include "backend/core/typed_errors.h"
#include "common.h"
#include "sampling.h"
#include "speculative.h"

namespace kestrane {

namespace {

double peak_memory_gb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;  // ru_maxrss is in KiB
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The settings the target context and the drafter's context beside it share.
llama_context_params context_params(uint32_t n_ctx, const ContextShape& shape, int threads) {
  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = n_ctx;
  cparams.n_batch = static_cast<uint32_t>(shape.n_batch);
  cparams.n_ubatch = static_cast<uint32_t>(shape.n_batch);
  cparams.n_seq_max = PROMPT_STATES;
  // One cache for all prompt states: each may grow to the whole context, and a prefix copied
  // between them shares its cells.
  cparams.kv_unified = true;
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
      // Whatever sits in this sequence now is unknown: it starts cold next time. The other
      // prompt states were not touched.
      if (seq_ >= 0) {
        m_.forget(seq_, draft_ctx());
      } else {
        m_.clear_memory(draft_ctx());
      }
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
    c.prompt_evaluated_tokens = prompt_evaluated_;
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
    bool ok = llama_memory_seq_rm(memory(), seq_, from, -1);
    if (llama_context* d = draft_ctx(); d != nullptr && llama_get_memory(d) != nullptr) {
      ok = llama_memory_seq_rm(llama_get_memory(d), seq_, from, -1) && ok;
    }
    if (!ok) throw RuntimeError("llama.cpp could not trim the prompt cache");
  }

  // Leaves the sequence holding exactly in_kv_, and the model's record saying so.
  void settle_cache() {
    if (!started_ || seq_ < 0) return;
    const size_t kv_end = static_cast<size_t>(llama_memory_seq_pos_max(memory(), seq_) + 1);
    if (kv_end > in_kv_.size()) {
      if (!llama_memory_seq_rm(memory(), seq_, static_cast<llama_pos>(in_kv_.size()), -1)) {
        m_.forget(seq_, draft_ctx());
        return;
      }
      if (llama_context* d = draft_ctx(); d != nullptr && llama_get_memory(d) != nullptr) {
        llama_memory_seq_rm(llama_get_memory(d), seq_, static_cast<llama_pos>(in_kv_.size()), -1);
      }
    }
    m_.sequences[seq_].tokens = in_kv_;
  }

  // How many leading tokens of `seq`'s cells the prompt can keep: the token-identical
  // prefix, less what the sliding-window layers can no longer go back to.
  size_t usable_prefix(int seq) const {
    const std::vector<llama_token>& cached = m_.sequences[seq].tokens;
    size_t n = 0;
    while (n < cached.size() && n < prompt_.size() && cached[n] == prompt_[n]) ++n;
    // At least the prompt's last token is evaluated: its logits start the generation. With a
    // drafter the one before it is evaluated too, so the first draft has its hidden state.
    const size_t evaluated = drafter_ != nullptr && prompt_.size() > 1 ? 2 : 1;
    n = std::min(n, prompt_.size() - evaluated);
    if (n == 0 || n == cached.size()) return n;
    // A window-sized sliding-window cache keeps only the last window: going back needs the
    // cells before the cut to still be there.
    const int n_swa = llama_model_n_swa(m_.model.get());
    const llama_pos pos_min = llama_memory_seq_pos_min(memory(), seq);
    const bool ok = n_swa <= 0 || pos_min <= 0 || pos_min < static_cast<llama_pos>(n) - n_swa;
    return ok ? n : 0;
  }

  // Picks the sequence this prompt runs in and leaves in it only the cells the prompt can
  // reuse; returns how many prompt tokens they cover. The prompt state sharing the longest
  // prefix is continued in place when at least half of it survives (the same conversation
  // going on); otherwise its shared prefix is copied into a free or the least recently used
  // sequence, so a hidden call with another system prompt never cuts the chat's state.
  size_t take_sequence() {
    std::vector<CachedSequence>& seqs = m_.sequences;
    int best = -1;
    size_t best_n = 0;
    for (int i = 0; i < static_cast<int>(seqs.size()); ++i) {
      const size_t n = usable_prefix(i);
      if (n > best_n || (n == best_n && n > 0 && seqs[i].last_used > seqs[best].last_used)) {
        best = i;
        best_n = n;
      }
    }
    int target = best;
    if (best < 0 || 2 * best_n < seqs[best].tokens.size()) {
      target = -1;
      for (int i = 0; i < static_cast<int>(seqs.size()); ++i) {
        if (i == best && best_n > 0) continue;
        if (target < 0 || seqs[i].last_used < seqs[target].last_used) target = i;
      }
      if (target < 0) target = best;  // a single sequence
    }
    if (target != best) {
      m_.forget(target, draft_ctx());
      if (best_n > 0) {
        llama_memory_seq_cp(memory(), best, target, 0, static_cast<llama_pos>(best_n));
        seqs[target].tokens.assign(seqs[best].tokens.begin(),
                                   seqs[best].tokens.begin() + static_cast<long>(best_n));
      }
    } else {
      seq_ = target;
      remove_tail(static_cast<llama_pos>(best_n));
      seqs[target].tokens.resize(best_n);
    }
    seq_ = target;
    seqs[target].last_used = ++m_.uses;
    m_.active = target;
    return best_n;
  }

  // Drops other prompt states until this generation is sure to fit: its prompt, its answer
  // and a draft block. Cells shared between states count once per state, so this may drop
  // more than needed, never less.
  void make_room() {
    const size_t answer = static_cast<size_t>(std::clamp<long long>(max_tokens_, 0, m_.n_ctx));
    const size_t wanted = prompt_.size() + answer + static_cast<size_t>(draft_max_) + 1;
    for (;;) {
      size_t held = wanted;
      for (int i = 0; i < static_cast<int>(m_.sequences.size()); ++i) {
        if (i != seq_) held += m_.sequences[i].tokens.size();
      }
      if (held <= static_cast<size_t>(m_.n_ctx) || !m_.evict_one(seq_, draft_ctx())) return;
    }
  }

  void decode(llama_batch& batch) {
    for (;;) {
      clear_first_error();
      const int rc = llama_decode(m_.ctx.get(), batch);
      if (rc == 0) return;
      // 1: no free cells for the batch; nothing was written, so drop a state and retry.
      if (rc == 1 && m_.evict_one(seq_, draft_ctx())) continue;
      throw RuntimeError(with_first_error("llama_decode failed with status " + std::to_string(rc)));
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
        common_batch_add(*batch, prompt_[i], static_cast<llama_pos>(i), {seq_},
                         logits_at_end && i + 1 == to);
      }
      decode(*batch);
      in_kv_.insert(in_kv_.end(), prompt_.begin() + static_cast<long>(pos),
                    prompt_.begin() + static_cast<long>(end));
      if (drafter != nullptr && !common_speculative_process(drafter, *batch)) {
        throw RuntimeError("the drafter could not process the prompt");
      }
      evaluated_ += static_cast<long long>(end - pos);
      prompt_evaluated_ += static_cast<long long>(end - pos);
      pos = end;
    }
    return true;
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
    const size_t reused = take_sequence();
    m_.last_reused = reused;
    in_kv_ = m_.sequences[seq_].tokens;
    make_room();
    sampler_ = make_llama_sampler(m_.model.get(), args_, prompt_);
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
    common_batch_add(*batch, next_token_, static_cast<llama_pos>(in_kv_.size()), {seq_}, true);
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
    spec_.reset(common_speculative_init(spec_params_, PROMPT_STATES));
    if (!spec_) throw RuntimeError("llama.cpp could not start speculative decoding");
    // The prompt's last token is evaluated with the first draft.
    if (!prefill(reused, prompt_.size() - 1, false, spec_.get())) {
      cancel();
      return;
    }
    common_speculative_begin(spec_.get(), seq_, in_kv_);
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
      common_speculative_get_draft_params(spec_.get(), seq_) = {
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
        llama_memory_seq_rm(llama_get_memory(drafter_->ctx.get()), seq_, n_past, -1);
      }
    }
    common_batch_clear(*spec_batch_);
    common_batch_add(*spec_batch_, id_last_, n_past, {seq_}, true);
    for (size_t i = 0; i < draft.size(); ++i) {
      common_batch_add(*spec_batch_, draft[i], n_past + 1 + static_cast<int>(i), {seq_}, true);
    }
    decode(*spec_batch_);
    // The first step evaluates the prompt's last token (left out of the prefill).
    if (static_cast<size_t>(n_past) + 1 == prompt_.size()) ++prompt_evaluated_;
    if (!common_speculative_process(spec_.get(), *spec_batch_)) {
      throw RuntimeError("the drafter could not process the verified tokens");
    }
    const std::vector<llama_token> ids =
        common_sampler_sample_and_accept_n(sampler_.get(), m_.ctx.get(), draft);
    if (ids.empty()) throw RuntimeError("llama.cpp sampled no token");
    common_speculative_accept(spec_.get(), seq_, static_cast<uint16_t>(ids.size() - 1));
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
  int seq_ = -1;  // the sequence this generation runs in, once chosen

  bool started_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::deque<GenerationChunk> pending_;
  std::vector<llama_token> in_kv_;
  common_sampler_ptr sampler_;
  Utf8StreamDecoder decoder_;
  llama_token next_token_ = LLAMA_TOKEN_NULL;
  long long generated_ = 0;
  long long evaluated_ = 0;         // by the prefill steps, which prompt_tps times
  long long prompt_evaluated_ = 0;  // every prompt token decoded, cached ones not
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

common_sampler_ptr make_llama_sampler(const llama_model* model, const GenerationArguments& args,
                                      const std::vector<llama_token>& prompt) {
  common_params_sampling sp;
  sp.temp = static_cast<float>(args.temperature);
  sp.top_p = static_cast<float>(args.top_p);
  sp.top_k = static_cast<int32_t>(std::max<long long>(0, args.top_k));
  sp.min_p = 0.0f;  // common's default of 0.05 would change sampling
  sp.penalty_repeat = static_cast<float>(args.repetition_penalty);
  sp.penalty_last_n = static_cast<int32_t>(std::max<long long>(0, args.repetition_context_size));
  if (args.temperature <= 0) {
    // Temperature 0 takes the top penalised logit whatever top-k and top-p keep. Top-k 1 takes
    // it in one pass and leaves the draw a single candidate: without it the draw ran a softmax
    // over the whole vocabulary for every token.
    sp.top_k = 1;
    sp.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K};
  } else {
    sp.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K,
                   COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_TEMPERATURE};
  }
  sp.no_perf = true;
  common_sampler_ptr sampler(common_sampler_init(model, sp));
  if (!sampler) throw RuntimeError("llama.cpp could not build the sampler");
  // The repetition penalty looks at the prompt's recent tokens too.
  const size_t window = static_cast<size_t>(sp.penalty_last_n);
  const size_t first = prompt.size() > window ? prompt.size() - window : 0;
  for (size_t i = first; i < prompt.size(); ++i) {
    common_sampler_accept(sampler.get(), prompt[i], false);
  }
  return sampler;
}

void LlamaModel::clear_memory(llama_context* draft_ctx) {
  if (ctx) llama_memory_clear(llama_get_memory(ctx.get()), true);
  if (draft_ctx != nullptr && llama_get_memory(draft_ctx) != nullptr) {
    llama_memory_clear(llama_get_memory(draft_ctx), true);
  }
  for (CachedSequence& s : sequences) s = {};
}

void LlamaModel::forget(int seq, llama_context* draft_ctx) {
  if (ctx) llama_memory_seq_rm(llama_get_memory(ctx.get()), seq, -1, -1);
  if (draft_ctx != nullptr && llama_get_memory(draft_ctx) != nullptr) {
    llama_memory_seq_rm(llama_get_memory(draft_ctx), seq, -1, -1);
  }
  sequences[seq] = {};
}

bool LlamaModel::evict_one(int keep, llama_context* draft_ctx) {
  int victim = -1;
  for (int i = 0; i < static_cast<int>(sequences.size()); ++i) {
    if (i == keep || sequences[i].tokens.empty()) continue;
    if (victim < 0 || sequences[i].last_used < sequences[victim].last_used) victim = i;
  }
  if (victim < 0) return false;
  forget(victim, draft_ctx);
  return true;
}

void LlamaModel::make_context(const ContextShape& wanted) {
  if (ctx && shape == wanted) return;
  ctx.reset();
  sequences.assign(PROMPT_STATES, {});
  active = 0;
  llama_context_params cparams = context_params(static_cast<uint32_t>(n_ctx), wanted, threads);
  cparams.swa_full = swa_full;
  clear_first_error();
  ctx.reset(llama_init_from_model(model.get(), cparams));
  if (!ctx) {
    throw MemoryError(with_first_error("llama.cpp could not create a context of " +
                                       std::to_string(n_ctx) + " tokens for " + file));
  }
  shape = wanted;
}

void LlamaDrafter::bind(LlamaModel& target) {
  if (ctx && bound_to == target.ctx.get()) return;
  ctx.reset();
  llama_context_params cparams =
      context_params(llama_n_ctx(target.ctx.get()), target.shape, target.threads);
  cparams.ctx_type = LLAMA_CONTEXT_TYPE_MTP;
  cparams.ctx_other = target.ctx.get();
  clear_first_error();
  ctx.reset(llama_init_from_model(model.get(), cparams));
  if (!ctx) {
    bound_to = nullptr;
    throw RuntimeError(
        with_first_error("llama.cpp could not run the drafter " + file + " beside " + target.file));
  }
  bound_to = target.ctx.get();
}

std::unique_ptr<GenerationStream> make_llama_stream(LlamaModel& model, LlamaDrafter* drafter,
                                                    std::vector<llama_token> prompt,
                                                    const GenerationArguments& args) {
  return std::make_unique<LlamaStream>(model, drafter, std::move(prompt), args);
}

}  // namespace kestrane
