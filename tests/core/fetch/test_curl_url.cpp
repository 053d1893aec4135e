// libcurl's URL parts as CurlUrl reads them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <clocale>
#include <optional>
#include <string>

#include "backend/core/curl_url.h"
#include "tests/support/forked_check.h"

namespace kestrane {
namespace {

// A part libcurl refuses costs nothing once the call returns, however often it is asked
// for. In the C locale libcurl cannot convert a non-ASCII host, yet hands back a copy of it
// with the error. Counted in a forked child, where no other thread allocates meanwhile.
TEST(CurlUrlParts, ARefusedPartLeavesNothingAllocated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  // Far more than what the calls themselves may leave behind in the allocator's books; a
  // copy kept by every call would be at least 16 bytes each.
  constexpr int CALLS = 100000;
  constexpr size_t MOST_GROWTH = CALLS;
  for (const char* text : {"http://b\u00fccher.test:18080/search", "https://\u4f8b\u3048.test/"}) {
    SCOPED_TRACE(text);
    const std::string answer = testing::run_forked([&]() -> std::string {
      std::setlocale(LC_CTYPE, "C");
      std::optional<CurlUrl> url = CurlUrl::parse(text);
      if (!url) return "refused";
      for (int i = 0; i < 100; ++i) {
        if (url->part(CURLUPART_HOST, CURLU_PUNYCODE)) return "converted";
      }
      const size_t before = ::mallinfo2().uordblks;
      for (int i = 0; i < CALLS; ++i) (void)url->part(CURLUPART_HOST, CURLU_PUNYCODE);
      const size_t after = ::mallinfo2().uordblks;
      return std::to_string(after > before ? after - before : 0);
    });
    if (answer == "converted") GTEST_SKIP() << "this libcurl converts the host in the C locale";
    ASSERT_TRUE(!answer.empty() && answer.find_first_not_of("0123456789") == std::string::npos)
        << answer;
    EXPECT_LT(std::stoull(answer), MOST_GROWTH) << "bytes kept after " << CALLS << " calls";
  }
}

}  // namespace
}  // namespace kestrane
