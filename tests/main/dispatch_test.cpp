// The real korvel-vorn executable, started the way systemd and operators start it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/bundles.hpp"

#include "process/command.hpp"
#include "support/missing.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::process::Command;
using vorn::process::Outcome;
using vorn::tasks::Context;

Outcome run(std::vector<std::string> args, std::chrono::milliseconds timeout = 10s) {
  auto r = Command(VORN_EXECUTABLE, std::move(args)).env("RUNTIME_DIRECTORY", "/tmp/not-the-dashboard").timeout(timeout).run(Context());
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Outcome{};
}

// Runs as an unprivileged account.
Outcome runAsNobody(std::vector<std::string> args) {
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", VORN_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  auto r = Command("/usr/bin/setpriv", all).timeout(10s).run(Context());
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Outcome{};
}

TEST(Dispatch, AdministratorRolesRefuseOtherAccounts) {
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root to switch to another account";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"ssh"}, "Run sudo korvel-vorn ssh on the Vorn OS appliance."},
      {{"terminal-session"}, "Appliance administrator privileges required"},
      {{"show-dashboard"}, "Appliance administrator privileges required"},
      {{"storage-code"}, "Appliance administrator privileges required"},
      {{"admin-code"}, "Appliance administrator privileges required"},
      {{"storage-helper"}, "Appliance administrator privileges required"},
  };
  for (auto& c : cases) {
    Outcome o = runAsNobody(c.args);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exitCode, 1) << c.args[0];
    EXPECT_TRUE(o.err.ends_with(" " + c.message + "\n")) << c.args[0] << ": " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST(Dispatch, ListenMustBeALoopbackIPAndPort) {
  for (std::string bad : {"localhost:8787", "127.0.0.1", "192.0.2.10:8787", "0.0.0.0:8787", ":8787",
                          "127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:+80",
                          "127.0.0.1:0x50", "[::1%lo]:8787"}) {
    Outcome o = run({"--listen", bad});
    EXPECT_EQ(o.exitCode, 1) << bad;
    EXPECT_TRUE(o.err.ends_with(" listen address must use a loopback IP and port\n")) << bad << ": " << o.err;
  }
}

TEST(Dispatch, FlagErrorsAndHelp) {
  Outcome help = run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("Usage of korvel-vorn:"), std::string::npos) << help.err;
  for (const char* text : {"Enable labelled demonstration content", "LAN API listen address",
                           "LAN hostname or IP to advertise in pairing QR codes", "Private pairing state directory",
                           "Loopback HTTP address"})
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  Outcome unknown = run({"--no-such-flag"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -no-such-flag"), std::string::npos) << unknown.err;
}

// Whether network namespaces can be made here (root, and not refused).
bool networkNamespaces() {
  if (::geteuid() != 0) return false;
  auto probe = Command("/usr/bin/unshare", {"-n", "true"}).run(Context());
  return probe && probe->success();
}

// Runs `script` (with the executable as $0) in a fresh network namespace whose loopback is
// up, so any address is free there and nothing outside can answer on it.
vorn::process::Running inNetworkNamespace(const Context& ctx, const std::string& script,
                                          std::vector<std::string> args = {}) {
  std::vector<std::string> all = {"-n", "/bin/sh", "-c", "ip link set lo up && " + script, VORN_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  auto child = Command("/usr/bin/unshare", all).env("RUNTIME_DIRECTORY", "/tmp/not-the-dashboard").combineOutput().start(ctx);
  EXPECT_TRUE(child) << child.error().text();
  return std::move(*child);
}

// Reads lines until one holds `what`; everything read is kept in `seen`.
bool lineWith(vorn::process::Running& child, const std::string& what, std::string& seen) {
  for (;;) {
    auto line = child.readLine();
    if (!line || !*line) return false;
    seen += **line + "\n";
    if ((*line)->find(what) != std::string::npos) return true;
  }
}

TEST(Dispatch, DashboardServesPreviewOnTheListenAddress) {
  if (!networkNamespaces()) VORN_SKIP_MISSING() << "needs root and network namespaces for a port of its own";
  // The dashboard and the request both run inside the namespace; curl's answer comes out.
  const std::string script =
      "\"$0\" --preview --listen=127.0.0.1:8790 & "
      "for i in $(seq 400); do curl -sf http://127.0.0.1:8790/api/health && break; sleep 0.05; done; "
      "echo; kill $!; wait $!";
  auto [ctx, stop] = Context().withTimeout(30s).withCancel();
  auto child = inNetworkNamespace(ctx, script);
  Outcome o = child.wait();
  EXPECT_NE(o.out.find("Korvel Vorn listening on http://127.0.0.1:8790\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("{\"mode\":\"preview\""), std::string::npos) << o.out;
}

TEST(Dispatch, RolesWithoutTheirOperandsStartTheDashboard) {
  // Without its operand `record-camera` matches no row: the flag parser stops at the word,
  // so the dashboard starts on its default address. A fresh network namespace keeps that
  // address free.
  if (!networkNamespaces()) VORN_SKIP_MISSING() << "needs root and network namespaces";
  for (std::string word : {"record-camera", "ssh"}) {
    std::vector<std::string> args = {word};
    if (word == "ssh") args.push_back("extra");
    auto [ctx, stop] = Context().withTimeout(20s).withCancel();
    auto child = inNetworkNamespace(ctx, "exec \"$0\" \"$@\"", args);
    std::string seen;
    EXPECT_TRUE(lineWith(child, "Korvel Vorn listening on http://127.0.0.1:8787", seen)) << word << ": " << seen;
    child.cancel();
    child.wait();
  }
}

// This release carries no SSH bundle: the role stops before it touches anything.
TEST(Dispatch, SSHWithoutItsBundleExitsWithOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "ssh needs root";
  // With a bundle this would install on the machine running the tests.
  ASSERT_TRUE(vorn::main::sshBundle.empty());
  Outcome o = run({"ssh"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_NE(o.err.find("the SSH package bundle is unavailable in this Vorn OS release"), std::string::npos) << o.err;
}

}  // namespace
