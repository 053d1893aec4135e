/*
 * Checks per-call option objects, builds fixed option sets for particular kinds of call, and
 * writes chunk and done records as JSON. The sets made by option_set use keys that
 * parse_generation_options reads; a key left out there comes back as an empty optional, which lets
 * the session's own setting stand. The prompt length check lives here too, with the test that
 * recognises its error from text.
 */
#include "backend/core/generation_types.h"

#include "backend/common/value.h"
#include "backend/core/typed_errors.h"

namespace kestrane {

GenerationEvent done_event(Json stats, bool persist) {
  Json record = Json::object();
  record["stats"] = std::move(stats);
  record["persist"] = persist;
  return {EVENT_DONE, std::move(record)};
}

PromptTooLongError::PromptTooLongError(std::size_t prompt_tokens, std::size_t context_tokens)
    : TypedError(std::string(PROMPT_TOO_LONG_ERROR),
                 "The message is too long for the model's context: with the chat's history and "
                 "instructions the prompt is " +
                     std::to_string(prompt_tokens) + " tokens long, and the context holds " +
                     std::to_string(context_tokens) +
                     " (MODEL_CONTEXT_SIZE). Send a shorter message, or start the backend with "
                     "a larger MODEL_CONTEXT_SIZE.") {}

// One token must be left for output: with a context of 4096, 4095 prompt tokens pass and 4096
// throw. Adding on the left, rather than subtracting from context_tokens, keeps a context of 0
// from wrapping around.
void check_prompt_fits(std::size_t prompt_tokens, std::size_t context_tokens) {
  if (prompt_tokens + 1 > context_tokens) throw PromptTooLongError(prompt_tokens, context_tokens);
}

// The ": " must follow, so a longer type name that merely begins the same way is not matched.
bool is_prompt_too_long_error(std::string_view error_text) {
  return error_text.starts_with(PROMPT_TOO_LONG_ERROR) &&
         error_text.substr(PROMPT_TOO_LONG_ERROR.size()).starts_with(": ");
}

Json GenerationChunk::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["prompt_tokens"] = prompt_tokens;
  out["generation_tokens"] = generation_tokens;
  out["prompt_tps"] = prompt_tps;
  out["generation_tps"] = generation_tps;
  out["peak_memory"] = peak_memory;
  out["finish_reason"] = finish_reason ? Json(*finish_reason) : Json(nullptr);
  // Left out when unknown, so a reader can tell that from a count of 0.
  if (prompt_evaluated_tokens) out["prompt_evaluated_tokens"] = *prompt_evaluated_tokens;
  return out;
}

namespace {

// Missing and null both mean no override. An integer such as 1 is accepted and read as 1.0; a text
// such as "1" throws.
std::optional<double> number_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean() || !it->is_number()) {
    throw ValueError(std::string("generation option ") + key + " must be a number");
  }
  return it->get<double>();
}

std::optional<long long> integer_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  // 12.0 reads as 12, as int() would take it.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // The round trip through an integer finds fractions: 12.5 becomes 12, differs, and falls
    // through to the throw.
    if (value == static_cast<double>(static_cast<long long>(value))) {
      return static_cast<long long>(value);
    }
  }
  throw ValueError(std::string("generation option ") + key + " must be an integer");
}

// An absent top_k or max_tokens writes no key, whereas 0 is written and overrides the session's
// value.
Json option_set(double temperature, double top_p, std::optional<long long> top_k,
                std::optional<long long> max_tokens) {
  Json out = Json::object();
  out["temperature"] = temperature;
  out["top_p"] = top_p;
  if (top_k) out["top_k"] = *top_k;
  if (max_tokens) out["max_tokens"] = *max_tokens;
  return out;
}

}  // namespace

GenerationOverrides parse_generation_options(const Json& options) {
  GenerationOverrides out;
  if (options.is_null()) return out;
  if (!options.is_object()) throw ValueError("generation options must be an object");
  out.temperature = number_option(options, "temperature");
  out.top_p = number_option(options, "top_p");
  out.top_k = integer_option(options, "top_k");
  out.max_tokens = integer_option(options, "max_tokens");
  auto it = options.find("enable_thinking");
  // Taken as a truth value, as the template switch reads it.
  if (it != options.end() && !it->is_null()) out.enable_thinking = truthy(*it);
  return out;
}

// Built on the first call and kept until the program ends, so the reference stays valid; C++ makes
// this initialisation thread-safe. The same holds for the getters below that return references.
// None of these sets has "enable_thinking", so the session's value applies.
const Json& router_generation_options() {
  static const Json value = option_set(0.0, 1.0, 0, 64);
  return value;
}
const Json& title_generation_options() {
  static const Json value = option_set(0.0, 1.0, std::nullopt, 32);
  return value;
}
const Json& compact_evidence_generation_options() {
  static const Json value = option_set(0.0, 1.0, 0, 180);
  return value;
}
const Json& synthesis_review_generation_options() {
  static const Json value = option_set(0.1, 1.0, 0, 620);
  return value;
}
const Json& review_mode_generation_options() {
  static const Json value = option_set(0.0, 1.0, 0, 12);
  return value;
}
const Json& synthesis_completion_generation_options() {
  static const Json value = option_set(0.0, 1.0, 0, 220);
  return value;
}
// With no "max_tokens" here, the session's own cap limits the answer.
const Json& grounded_answer_generation_options() {
  static const Json value = option_set(0.6, 0.95, 64, std::nullopt);
  return value;
}
const Json& summary_generation_options() {
  static const Json value = option_set(0.0, 1.0, 0, 700);
  return value;
}
// Returned by value because the cap can differ from call to call.
Json judgment_generation_options(long long max_tokens) {
  return option_set(0.2, 1.0, 0, max_tokens);
}

}  // namespace kestrane
