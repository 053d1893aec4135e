/*
 * Checks that ordered_json dumps keys in insertion order, not sorted.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(Build, UsesTheOneJsonLibrary) {
  nlohmann::ordered_json j = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}
