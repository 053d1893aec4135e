#pragma once
// A model runtime for code paths that must never reach the model (opening chats, drawing,
// fuzzing keys and commands): every model call throws. Header-only, so benchmarks built
// without the test support library can use it too.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model_runtime.h"
#include "backend/core/typed_errors.h"

namespace kestrane::testing {

class NoModelRuntime : public ModelRuntime {
 public:
  LoadedModel load(const std::string&) override { throw RuntimeError("no model here"); }
  std::shared_ptr<PromptCache> new_prompt_cache() override { return nullptr; }
  LoadedDrafter load_drafter(const std::string&, const std::optional<std::string>&) override {
    throw RuntimeError("no drafter here");
  }
  void validate_drafter_compatibility(RuntimeModel&, RuntimeDrafter&, const std::string&) override {
  }
  void disable_generate_progress() override {}
  std::string apply_chat_template(RuntimeModel&, RuntimeProcessor&,
                                  const std::vector<PromptMessage>&, bool) override {
    return "";
  }
  std::unique_ptr<GenerationStream> stream_generate(RuntimeModel&, RuntimeProcessor&,
                                                    const std::string&,
                                                    const GenerationArguments&) override {
    throw RuntimeError("no model here");
  }
};

}  // namespace kestrane::testing
