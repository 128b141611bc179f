#pragma once
// A certificate authority made for one test: its PEM file is what the client under test
// trusts, and the server certificates it issues name the real host names the client
// dials, so TLS host checks stay on while traffic goes to loopback.
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace vorn::testing {

class TestCA {
 public:
  TestCA();
  const std::string& caFile() const { return ca_; }
  struct Issued {
    std::string cert, key;
  };
  // A server certificate for `dnsNames` (wildcards allowed) and 127.0.0.1.
  Issued issue(const std::vector<std::string>& dnsNames);

 private:
  TempRoot root_;
  std::string ca_, caKey_;
  int issued_ = 0;
};

}  // namespace vorn::testing
