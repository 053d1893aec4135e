#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/core/fetch_errors.h"
#include "backend/core/typed_errors.h"

namespace kestrane {
namespace {

TEST(FetchErrors, ReportUnderTheirOwnNamesAndCatchAsTheirFamily) {
  struct Case {
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw PageFetchTargetRejected("page URL host is not public"); },
       "PageFetchTargetRejected: page URL host is not public"},
      {[] { throw JSONDecodeError("Expecting value"); }, "JSONDecodeError: Expecting value"},
      {[] { throw UnicodeDecodeError("invalid start byte"); },
       "UnicodeDecodeError: invalid start byte"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      FAIL() << "nothing thrown";
    } catch (const ValueError& e) {
      EXPECT_EQ(error_text(e), c.text);
    }
  }
}

}  // namespace
}  // namespace kestrane
