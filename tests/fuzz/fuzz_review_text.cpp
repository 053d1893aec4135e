// Result-review parsing over arbitrary model text: strict extraction, orphan-quote
// repair, lenient recovery and the whole parser never throw, crash or hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/json_extraction.h"
#include "backend/webanswer/lenient_review.h"
#include "backend/webanswer/result_review.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void run(uint8_t selector, std::string_view text) {
  using namespace kestrane;
  // The first input byte picks the stage, so the fuzzer can work on each parser separately instead
  // of reaching the later ones only through the earlier.
  switch (selector % 4) {
    case 0: {
      auto found = extract_first_json_object(text);
      // Finding some JSON object is not enough: the extractor may return only one that has
      // answer_ready.
      if (found) check(found->is_object() && found->contains("answer_ready"));
      break;
    }
    case 1: {
      auto repaired = repair_orphan_json_quotes(text);
      // A repair only takes characters out, so a returned text must be strictly shorter. Text with
      // nothing to repair has to come back as an empty optional, not as an unchanged copy.
      if (repaired) check(*repaired != text && repaired->size() < text.size());
      break;
    }
    case 2: {
      const Json object = extract_lenient_result_review_object(text);
      // Recovery is all or nothing: null, or an object with its 22 fields and a real boolean for
      // answer_ready. Adding a field to the recovered object means changing this count.
      check(object.is_null() ||
            (object.is_object() && object.size() == 22 && object["answer_ready"].is_boolean()));
      lenient_review_string_field(text, "missing");
      break;
    }
    default: {
      const Json review = parse_result_review(Json{{"text", std::string(text)}});
      check(review.is_object() && review["parse_status"].is_string());
      // The parser returns one of two record shapes, told apart here only by their number of keys.
      check(review.size() == 7 || review.size() == 25);
      // Serialising must also survive strings taken from unsanitised model bytes.
      json_dumps(review);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  run(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
