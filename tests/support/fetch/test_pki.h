#pragma once
// A throw-away certificate authority for TLS tests: its certificate is written into a
// temporary folder as the CA bundle, and it issues server certificates for given names.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrane::testing {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA certificate as a one-certificate bundle file.
  std::string ca_file() const { return ca_file_.string(); }
  // A certificate for the DNS names and IP addresses given (subject alternative names).
  TlsIdentity issue(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {}) const;

 private:
  struct Impl;
  Impl* impl_;
  TempDir dir_;
  std::filesystem::path ca_file_;
};

}  // namespace kestrane::testing
