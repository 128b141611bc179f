#pragma once
// Ed25519 signing keys made by openssl for a test, and releases signed with them through
// the real signing code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/command.hpp"
#include "support/temp_root.hpp"
#include "updates/sign.hpp"

namespace vorn::testing {

// A private key PEM file of mode 0600 made by `openssl genpkey` with `args`.
inline std::string OpensslKey(const TempRoot& root, const std::string& name, std::vector<std::string> args) {
  const std::string file = root.path("/keys/" + name + ".pem");
  std::filesystem::create_directories(root.path("/keys"));
  args.insert(args.begin(), "genpkey");
  args.push_back("-out");
  args.push_back(file);
  auto made = process::Command("/usr/bin/openssl", args).combineOutput().run(tasks::Context().withTimeout(std::chrono::seconds(60)));
  EXPECT_TRUE(process::Check(made).ok()) << "openssl genpkey failed";
  ::chmod(file.c_str(), 0600);
  return file;
}

class SigningKey {
 public:
  explicit SigningKey(const TempRoot& root, const std::string& name = "release")
      : file_(OpensslKey(root, name, {"-algorithm", "ed25519"})) {
    auto k = updates::readReleaseSigner(file_);
    EXPECT_TRUE(k) << k.error().text();
    if (k) private_ = *k;
  }
  const std::string& file() const { return file_; }
  const std::string& privateKey() const { return private_; }
  std::string publicKey() const { return private_.substr(32); }
  Result<std::string> sign(const std::string& path, const std::string& component, const std::string& channel,
                           std::uint64_t seq) const {
    return updates::SignArtifact(path, component, channel, seq, private_);
  }

 private:
  std::string file_;
  std::string private_;
};

}  // namespace vorn::testing
