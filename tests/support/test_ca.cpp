/*
 * Runs the openssl command line tool to make a certificate authority and the server certificates
 * it signs, all inside the object's own temporary folder. The constructor writes the key pair that
 * issue() signs with later. Issued paths stay valid only while the TestCA lives.
 */
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include "process/command.hpp"

namespace vorn::testing {
namespace {

void openssl(std::vector<std::string> args) {
  process::Command run("/usr/bin/openssl", std::move(args));
  auto made = run.run(tasks::Context().withTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(process::Check(made).ok()) << "openssl failed";
}

}  // namespace

TestCA::TestCA() {
  ca_ = (root_.dir() / "ca.pem").string();
  caKey_ = (root_.dir() / "ca.key").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey_,
           "-out", ca_, "-days", "1", "-subj", "/CN=Korvel Vorn test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCA::Issued TestCA::issue(const std::vector<std::string>& dnsNames) {
  // The counter gives each pair its own stem, server-1, then server-2, so a later call does not
  // overwrite an earlier pair.
  const std::string stem = (root_.dir() / ("server-" + std::to_string(++issued_))).string();
  Issued out{stem + ".pem", stem + ".key"};
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const std::string& n : dnsNames) san += ",DNS:" + n;
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key,
           "-out", stem + ".csr", "-subj", "/CN=" + (dnsNames.empty() ? std::string("127.0.0.1") : dnsNames.front()),
           "-addext", san, "-addext", "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"});
  // copyall carries the names and usages from the request into the certificate; without it they
  // would be dropped and host checks would fail.
  openssl({"x509", "-req", "-in", stem + ".csr", "-CA", ca_, "-CAkey", caKey_, "-CAcreateserial", "-out", out.cert,
           "-days", "1", "-copy_extensions", "copyall"});
  return out;
}

}  // namespace vorn::testing
