/*
 * Builds the option tables for the session settings and the model runtime settings, and turns
 * parsed runtime options into the form the runtime factory takes. Each row ties a definition
 * (name, environment variable, kind, help, limits) to the struct member that receives the value.
 * The runtime rows fill a ModelRuntimeOptions, which model_runtime_settings then converts for
 * make_model_runtime.
 */
#include "backend/core/model_options.h"

namespace kestrane {
namespace {

// Short names for the option kinds, so the rows below stay readable.
constexpr OptionKind TEXT = OptionKind::TEXT;
constexpr OptionKind INTEGER = OptionKind::INTEGER;
constexpr OptionKind REAL = OptionKind::REAL;
constexpr OptionKind FLAG = OptionKind::FLAG;

// Fixes the settings struct and lets the compiler deduce F from the member pointer, so plain and
// optional members go through the same call. A member of another struct does not compile here.
template <class F>
OptionRow<GemmaSessionSettings> session_field(OptionDefinition definition,
                                              F GemmaSessionSettings::*member) {
  return option_field<GemmaSessionSettings>(std::move(definition), member);
}

// The counterpart of session_field for the runtime's own options.
template <class F>
OptionRow<ModelRuntimeOptions> runtime_field(OptionDefinition definition,
                                             F ModelRuntimeOptions::*member) {
  return option_field<ModelRuntimeOptions>(std::move(definition), member);
}

}  // namespace

// The context size and cache switch are always set in the result, so they replace the factory's
// defaults; since ModelRuntimeOptions takes its own defaults from LlamaRuntimeConfig, an untouched
// option changes nothing. An absent thread count stays absent.
ModelRuntimeSettings model_runtime_settings(const ModelRuntimeOptions& options) {
  ModelRuntimeSettings runtime;
  runtime.context_size = options.model_context_size;
  runtime.threads = options.model_threads;
  // The option is an integer, the setting a boolean: 0 becomes false and any other value true.
  runtime.full_sliding_window_cache = options.model_swa_full != 0;
  return runtime;
}

std::vector<std::string> web_search_provider_choices() {
  return {"duckduckgo", "brave", "searxng"};
}

// The helpers nest from the inside out: option_definition makes the definition, bounded or
// with_choices restricts its values, empty_is_unset and shown deal with the unset case, and
// session_field binds the member. A new row needs its member in GemmaSessionSettings, and its
// place in the list is the place the programs show it.
std::vector<OptionRow<GemmaSessionSettings>> session_option_rows() {
  using S = GemmaSessionSettings;
  // Limits follow what a value means. Temperature and top-k start at 0 because 0 is a meaningful
  // setting (greedy, all tokens), while max-tokens and prefill-step-size start at 1, as a
  // generation or prompt step of no tokens would do no work. Rows with a "shown" text describe
  // what an unset value leads to, for instance no drafter.
  return {
      session_field(bounded(option_definition("temperature", "TEMPERATURE", REAL,
                                              "sampling temperature (0: greedy)"),
                            0),
                    &S::temperature),
      session_field(bounded(option_definition(
                                "top-p", "TOP_P", REAL,
                                "sample from the likeliest tokens that make up this share of the "
                                "probability"),
                            0, 1, true),
                    &S::top_p),
      session_field(bounded(option_definition("top-k", "TOP_K", INTEGER,
                                              "sample from this many likeliest tokens (0: all)"),
                            0),
                    &S::top_k),
      session_field(bounded(option_definition("repetition-penalty", "REPETITION_PENALTY", REAL,
                                              "penalty on repeating recent tokens (1: none)"),
                            0, {}, true),
                    &S::repetition_penalty),
      session_field(
          bounded(option_definition("repetition-context-size", "REPETITION_CONTEXT_SIZE", INTEGER,
                                    "recent tokens the repetition penalty looks at"),
                  0),
          &S::repetition_context_size),
      session_field(
          bounded(option_definition("max-tokens", "MAX_TOKENS", INTEGER, "tokens per generation"),
                  1),
          &S::max_tokens),
      session_field(bounded(option_definition("prefill-step-size", "PREFILL_STEP_SIZE", INTEGER,
                                              "prompt tokens decoded per step"),
                            1),
                    &S::prefill_step_size),
      session_field(option_definition("enable-thinking", "ENABLE_THINKING", FLAG,
                                      "let the model think before answering (hidden)"),
                    &S::enable_thinking),
      session_field(
          shown(empty_is_unset(with_choices(option_definition("kv-bits", "KV_BITS", REAL,
                                                              "quantised KV cache: 8 (q8_0) or 4 "
                                                              "(q4_0)"),
                                            {"4", "8"})),
                "full precision"),
          &S::kv_bits),
      session_field(option_definition("kv-quant-scheme", "KV_QUANT_SCHEME", TEXT,
                                      "name of the KV quantisation scheme; llama.cpp always uses "
                                      "block quantisation"),
                    &S::kv_quant_scheme),
      session_field(shown(empty_is_unset(option_definition(
                              "draft-model", "DRAFT_MODEL", TEXT,
                              "Gemma 4 assistant drafter (`gemma4-assistant` GGUF) for "
                              "speculative decoding")),
                          "none"),
                    &S::draft_model),
      session_field(shown(empty_is_unset(with_choices(
                              option_definition("draft-kind", "DRAFT_KIND", TEXT,
                                                "kind of drafter; only `mtp` works with llama.cpp"),
                              {"dflash", "eagle3", "mtp"})),
                          "worked out from the drafter"),
                    &S::draft_kind),
      session_field(shown(empty_is_unset(bounded(
                              option_definition("draft-block-size", "DRAFT_BLOCK_SIZE", INTEGER,
                                                "tokens the drafter proposes per step"),
                              1)),
                          "the runtime's own"),
                    &S::draft_block_size),
      session_field(option_definition("show-special-tokens", "SHOW_SPECIAL_TOKENS", FLAG,
                                      "show the model's control tokens in answers"),
                    &S::show_special_tokens),
  };
}

// The first argument, the option name, is empty in these rows because they are set through the
// environment only.
std::vector<OptionRow<ModelRuntimeOptions>> model_runtime_option_rows() {
  using R = ModelRuntimeOptions;
  // The upper limit of 1'000'000'000 lies below the largest 32-bit int, 2'147'483'647, so the
  // thread count, parsed as long long, survives the factory's cast to int. MODEL_SWA_FULL is an
  // integer limited to 0 and 1, matching the int member it fills.
  return {
      runtime_field(bounded(option_definition("", "MODEL_CONTEXT_SIZE", INTEGER,
                                              "llama.cpp context size in tokens (capped at the "
                                              "model's)"),
                            1, 1'000'000'000),
                    &R::model_context_size),
      runtime_field(shown(bounded(option_definition("", "MODEL_THREADS", INTEGER,
                                                    "CPU threads for the model"),
                                  1, 1'000'000'000),
                          "physical cores"),
                    &R::model_threads),
      runtime_field(with_choices(option_definition("", "MODEL_SWA_FULL", INTEGER,
                                                   "keep a full-size sliding-window cache, so "
                                                   "every turn can reuse its prompt prefix"),
                                 {"0", "1"}),
                    &R::model_swa_full),
  };
}

}  // namespace kestrane
