#include "backend/core/model_runtime_factory.h"

#include <exception>
#include <string>

#include "backend/core/llama_runtime.h"
#include "backend/core/llama_runtime_init.h"
#include "backend/core/typed_errors.h"

namespace kestrane {
namespace {

// Every operation fails with the configuration error, typed as it was.
class MisconfiguredRuntime : public ModelRuntime {
 public:
  MisconfiguredRuntime(std::string type_name, std::string message)
      : type_name_(std::move(type_name)), message_(std::move(message)) {}

  LoadedModel load(const std::string&) override { fail(); }
  std::shared_ptr<PromptCache> new_prompt_cache() override { fail(); }
  LoadedDrafter load_drafter(const std::string&, const std::optional<std::string>&) override {
    fail();
  }
  void validate_drafter_compatibility(RuntimeModel&, RuntimeDrafter&, const std::string&) override {
    fail();
  }
  // The one override that does not throw: with no library running there is nothing to quieten.
  void disable_generate_progress() override {}
  std::string apply_chat_template(RuntimeModel&, RuntimeProcessor&,
                                  const std::vector<PromptMessage>&, bool) override {
    fail();
  }
  std::unique_ptr<GenerationStream> stream_generate(RuntimeModel&, RuntimeProcessor&,
                                                    const std::string&,
                                                    const GenerationArguments&) override {
    fail();
  }

 private:
  // Being noreturn lets the overrides that must return a value end with this call and no return
  // statement.
  [[noreturn]] void fail() const { throw TypedError(type_name_, message_); }

  std::string type_name_;
  std::string message_;
};

}  // namespace

std::shared_ptr<ModelRuntime> make_model_runtime(const ModelRuntimeSettings& runtime,
                                                 const GemmaSessionSettings& session) {
  try {
    LlamaRuntimeConfig config;
    if (runtime.context_size) config.context_size = *runtime.context_size;
    // An absent thread count is passed on as 0.
    config.threads = static_cast<int>(runtime.threads.value_or(0));
    if (runtime.full_sliding_window_cache) {
      config.full_sliding_window_cache = *runtime.full_sliding_window_cache;
    }
    // The first generation uses the context these make, instead of rebuilding it.
    config.kv_bits = session.kv_bits;
    config.prefill_step_size = session.prefill_step_size;
    init_llama_runtime();
    return std::make_shared<LlamaRuntime>(std::move(config));
  } catch (const std::exception& error) {
    // The error object ends with this handler, so its type name and text are handed over for the
    // later throws.
    return std::make_shared<MisconfiguredRuntime>(error_type_name(error), error.what());
  }
}

}  // namespace kestrane
