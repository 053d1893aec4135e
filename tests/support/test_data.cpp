/*
 * Reads one test data file whole and unconverted; a missing folder setting or file marks the
 * running test failed but does not throw, so the caller carries on with "".
 */
#include "tests/support/test_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrane::testing {

std::string read_test_data(const std::string& relative_path) {
  const char* root = std::getenv("KESTRANE_TEST_DATA");
  if (root == nullptr) {
    ADD_FAILURE() << "KESTRANE_TEST_DATA is not set";
    return "";
  }
  std::ifstream in(std::string(root) + "/" + relative_path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << relative_path;
    return "";
  }
  std::ostringstream out;
  // An empty file sets failbit on `out` here, yet str() still gives "" and no failure is reported.
  out << in.rdbuf();
  return out.str();
}

}  // namespace kestrane::testing
