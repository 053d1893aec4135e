#include <gtest/gtest.h>

#include "backend/server/refusal_tally.h"

namespace kestrane {
namespace {

TEST(RefusalTally, TellsTheFirstAtOnceAndTheRestOnceAnIntervalWithTheirCount) {
  RefusalTally tally(1000);
  EXPECT_EQ(tally.refused(500), 1u);
  EXPECT_EQ(tally.due(500), 0u);  // nothing held
  EXPECT_EQ(tally.refused(600), 0u);
  EXPECT_EQ(tally.refused(1499), 0u);
  EXPECT_EQ(tally.held(), 2u);
  EXPECT_EQ(tally.wait_ms(1000), 500);
  EXPECT_EQ(tally.due(1499), 0u);
  // The interval is up at its last millisecond: the next refusal tells the held ones too.
  EXPECT_EQ(tally.refused(1500), 3u);
  EXPECT_EQ(tally.held(), 0u);
  // Held ones fall due on their own, and the interval starts again from that telling.
  EXPECT_EQ(tally.refused(1700), 0u);
  EXPECT_EQ(tally.due(2600), 1u);
  EXPECT_EQ(tally.refused(3000), 0u);
  EXPECT_EQ(tally.wait_ms(3000), 600);
  EXPECT_EQ(tally.take_held(), 1u);
  EXPECT_EQ(tally.held(), 0u);
  // After a long quiet, a refusal is told at once again.
  EXPECT_EQ(tally.refused(100000), 1u);
}

}  // namespace
}  // namespace kestrane
