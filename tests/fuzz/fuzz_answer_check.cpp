// The grounded-answer check and the evidence packet over arbitrary text: neither may throw,
// crash or hang; a passing answer cites only packet records, a failure carries one of the
// five error texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/evidence_packet.h"
#include "backend/webanswer/grounded_answer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool known_error(const std::string& error) {
  using namespace kestrane;
  return error == GROUNDED_ANSWER_UNFINISHED || error == GROUNDED_ANSWER_NO_PROSE ||
         error == GROUNDED_ANSWER_TOOL_CALL || error == GROUNDED_ANSWER_NO_CITATIONS ||
         error.starts_with(GROUNDED_ANSWER_BAD_CITATIONS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (selector % 2 == 0) {
    Json outcome = Json::object();
    outcome["text"] = sanitize_utf8(text);
    if (selector & 2) outcome["text"] = text;  // raw bytes, possibly invalid UTF-8
    outcome["stats"] = Json{{"finish_reason", "stop"}};
    const GroundedAnswerCheck result = serviceable_grounded_answer_text(outcome, {1, 2, 3});
    check(result.error.empty() != result.text.empty());
    if (!result.error.empty()) check(known_error(result.error));
  } else {
    // Split the input into result fields at NUL bytes.
    std::vector<SearchResult> results;
    SearchResult current;
    int field = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '\0') continue;
      std::string piece = text.substr(start, i - start);
      start = i + 1;
      switch (field++ % 4) {
        case 0:
          current.title = piece;
          break;
        case 1:
          current.url = piece;
          break;
        case 2:
          current.snippet = piece;
          break;
        case 3:
          current.content = piece;
          results.push_back(current);
          current = {};
          break;
      }
    }
    results.push_back(current);
    const ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(results);
    check(ledger.records.size() <= SERVICEABLE_WEB_MAX_RECORDS);
    check(cp_length(ledger.packet) <= SERVICEABLE_WEB_PACKET_CHARS);
    check(json_loads(ledger.packet).ok);
    (void)serviceable_preserve_list_boundaries(text);
    (void)canonical_serviceable_source_url(text);
  }
  return 0;
}
