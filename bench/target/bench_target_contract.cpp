// Building the target contract for a long message must stay well under 5 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/utf8.h"
#include "backend/webanswer/target_contract.h"

namespace {

// A chatty message of about `length` code points: thanks, several questions with names,
// numbers and date words, and some non-ASCII text.
std::string long_message(size_t length) {
  const std::string pieces[] = {
      "Thanks for the answer! ",
      "When is the tax filing deadline for 2025 in the U.S.? ",
      "What is the current price of Bitcoin right now?\n",
      "Does the European Central Bank publish its rates today? ",
      "Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x80\x94 opening hours\xE2\x80\xA6 ",
      "I am going to the Louvre with Ed Sheeran tomorrow.\r\n",
      "renewing passports before the due date is hard; ",
  };
  std::string out;
  for (size_t i = 0; kestrane::cp_length(out) < length; ++i) out += pieces[i % std::size(pieces)];
  return kestrane::cp_prefix(out, length);
}

void BM_BuildTargetContract(benchmark::State& state) {
  const std::string message = long_message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::build_target_contract(message));
}
BENCHMARK(BM_BuildTargetContract)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_BuildTargetContractOneLine(benchmark::State& state) {
  // One long line without sentence ends: a single segment.
  std::string message;
  while (kestrane::cp_length(message) < 16000) message += "Tesla Model Y price in 2025 ";
  message = kestrane::cp_prefix(message, 16000);
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::build_target_contract(message));
}
BENCHMARK(BM_BuildTargetContractOneLine)->Unit(benchmark::kMillisecond);

}  // namespace
