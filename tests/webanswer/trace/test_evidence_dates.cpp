/*
 * Pins down what the date and value patterns match and, as important, where a match stops. Some
 * expectations record partial matches that callers of these patterns have to expect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/webanswer/evidence_dates.h"

namespace kestrane {
namespace {

std::vector<std::string> all(const Regex& re, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : re.finditer(text)) out.push_back(m.group(0));
  return out;
}

TEST(EvidenceDates, DateWithYear) {
  // Month names match in any case, and the full stop after the month stays outside group 1.
  auto m = DATE_WITH_YEAR_RE.search("Filed on SEPT. 9, 2025 at noon");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "SEPT");
  EXPECT_EQ(m->group(2), "9");
  EXPECT_EQ(m->group(3), "2025");
  auto no_year = DATE_WITH_YEAR_RE.search("Sep 2025");  // the year's first digits read as a day
  ASSERT_TRUE(no_year);
  EXPECT_EQ(no_year->group(0), "Sep 20");
  EXPECT_FALSE(no_year->matched(3));
  EXPECT_FALSE(DATE_WITH_YEAR_RE.contains_match("Mayor 12"));
}

TEST(EvidenceDates, NumericDate) {
  EXPECT_EQ(all(NUMERIC_DATE_RE, "3/15 and 03/15/2025, 1/2/25; 123/4 no"),
            (std::vector<std::string>{"3/15", "03/15/2025", "1/2/25"}));
}

TEST(EvidenceDates, DateOrValue) {
  // The amount stops at the comma, so "$5,000" gives "$5". "Mayor 12" matches here although
  // DATE_WITH_YEAR_RE refuses it.
  EXPECT_EQ(all(DATE_OR_VALUE_RE, "Mayor 12 said $5,000 on March 5 in 2024, up 2.5 % from $ 12.50"),
            (std::vector<std::string>{"Mayor 12", "$5", "March 5", "2024", "2.5 %", "$ 12.50"}));
  EXPECT_FALSE(DATE_OR_VALUE_RE.contains_match("in 1899 and 2100"));
}

}  // namespace
}  // namespace kestrane
