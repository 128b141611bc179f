#pragma once
// A fake lsblk under the seam that prints a listing kept in a file beside it, the way
// util-linux answers: either it knows "--properties-by" or, as 2.38 does, refuses it.
#include <string>
#include <string_view>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::testing {

class FakeLsblk {
 public:
  explicit FakeLsblk(const TempRoot& root, bool knowsProperties = true)
      : root_(root), listing_(root.path("/lsblk-listing.json")), program_(root, platform::paths::Lsblk) {
    setListing(R"({"blockdevices":[]})");
    setKnowsProperties(knowsProperties);
  }
  void setListing(std::string_view json) const { root_.write("/lsblk-listing.json", json); }
  void setKnowsProperties(bool knows) {
    std::string body;
    if (!knows)
      body = "case \" $* \" in *\" --properties-by \"*) echo \"lsblk: unrecognized option '--properties-by'\" >&2;"
             " echo \"Try 'lsblk --help' for more information.\" >&2; exit 1;; esac\n";
    program_.setBody(body + "cat '" + listing_ + "'");
  }
  void setBody(std::string_view body) { program_.setBody(body); }
  FakeProgram& program() { return program_; }

 private:
  const TempRoot& root_;
  std::string listing_;
  FakeProgram program_;
};

}  // namespace vorn::testing
