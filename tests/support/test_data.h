#pragma once
// Files under tests/data (KESTRANE_TEST_DATA), read whole.
#include <string>

namespace kestrane::testing {

// The bytes of `relative_path` under the test data folder; "" and a test failure when the
// folder is not set or the file cannot be read.
std::string read_test_data(const std::string& relative_path);

}  // namespace kestrane::testing
