// The real korvel-vorn executable, started the way systemd and operators start it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "process/command.hpp"
#include "support/curl.hpp"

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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another account";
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
  for (std::string bad : {"localhost:8787", "127.0.0.1", "192.0.2.10:8787", "0.0.0.0:8787", ":8787"}) {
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

// Starts the dashboard, waits for its health answer, then stops it.
void expectDashboardServes(std::vector<std::string> args, const std::string& listen) {
  auto [ctx, stop] = Context().withTimeout(20s).withCancel();
  auto child = Command(VORN_EXECUTABLE, args).env("RUNTIME_DIRECTORY", "/tmp/not-the-dashboard").stderrTo(vorn::process::Output::Capture).start(ctx);
  ASSERT_TRUE(child) << child.error().text();
  vorn::testing::CurlAnswer a;
  for (int i = 0; i < 200 && a.status != 200; ++i) {
    std::this_thread::sleep_for(25ms);
    a = vorn::testing::curl({"http://" + listen + "/api/health"});
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind("{\"mode\":\"preview\"", 0), 0u) << a.body;
  child->cancel();
  Outcome o = child->wait();
  EXPECT_NE(o.err.find("Korvel Vorn listening on http://" + listen + "\n"), std::string::npos) << o.err;
}

// A port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Dispatch, DashboardServesPreviewOnTheListenAddress) {
  std::string listen = "127.0.0.1:" + std::to_string(freePort());
  expectDashboardServes({"--preview", "--listen=" + listen}, listen);
}

TEST(Dispatch, RolesWithoutTheirOperandsStartTheDashboard) {
  // Without its operand `record-camera` matches no row: the flag parser stops at the word,
  // so the dashboard starts on its default address. A fresh network namespace keeps that
  // address free.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto probe = Command("/usr/bin/unshare", {"-n", "true"}).run(Context());
  if (!probe || !probe->success()) GTEST_SKIP() << "network namespaces are refused here";
  for (std::string word : {"record-camera", "ssh"}) {
    std::vector<std::string> extra = word == "ssh" ? std::vector<std::string>{"extra"} : std::vector<std::string>{};
    std::string script = "ip link set lo up && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"-n", "/bin/sh", "-c", script, VORN_EXECUTABLE, word};
    args.insert(args.end(), extra.begin(), extra.end());
    auto [ctx, stop] = Context().withTimeout(20s).withCancel();
    auto child = Command("/usr/bin/unshare", args).combineOutput().start(ctx);
    ASSERT_TRUE(child);
    // Read until the line comes (or the output ends), however loaded the machine is.
    std::string seen;
    bool listening = false;
    while (!listening) {
      auto line = child->readLine();
      if (!line || !*line) break;
      seen += **line + "\n";
      listening = line->value().ends_with("Korvel Vorn listening on http://127.0.0.1:8787");
    }
    child->cancel();
    (void)child->wait();
    EXPECT_TRUE(listening) << word << ": " << seen;
  }
}

TEST(Dispatch, RolesNotInThisBuildExitWithOneLine) {
  Outcome o = run({"update-sign", "-key", "x"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

}  // namespace
