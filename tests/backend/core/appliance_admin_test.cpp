/*
 * Checks how the backend passes administrative requests to the storage helper over a Unix socket
 * and turns the outcome into an HTTP status. The first tests call executeApplianceAdmin directly,
 * with a FakeHelper bound at the socket path inside a temporary root. The later ones go through
 * the HTTP handler, with or without the dashboard's access rule in front, and count what reached
 * the helper. As the helpers share one path, a test removes the socket file before it binds
 * another.
 */
#include "backend/core/appliance_admin.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "platform/paths.hpp"
#include "support/recording_writer.hpp"
#include "support/fake_helper.hpp"
#include "support/temp_root.hpp"
#include "support/unix_listener.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using storageadmin::Request;
using storageadmin::Result;
using testing::FakeHelper;

using testing::RecordingWriter;

class ApplianceAdminTest : public ::testing::Test {
 protected:
  ApplianceAdminTest() : sys_(root_.system()) {
    client_.sys = &sys_;
    // Short limits keep the stall test quick, and the threefold gap lets it tell an ordinary
    // exchange from a restore.
    client_.exchangeTimeout = 300ms;
    client_.restoreTimeout = 900ms;
  }
  std::string socketPath() const { return root_.path(paths::StorageSocket); }

  Request restartNow() const {
    Request r;
    r.reboot = storageadmin::RebootRequest{true, ""};
    return r;
  }

  // The order matters: sys_ is made from root_, and client_ keeps a pointer to sys_, so each must
  // outlive the members after it.
  testing::TempRoot root_;
  platform::System sys_;
  ApplianceAdminClient client_;
};

TEST_F(ApplianceAdminTest, ExchangeMapsTheHelpersAnswer) {
  struct Case {
    const char* answer;
    int status;
  };
  // ok gives 200, denied gives 403 and any other failure 409. The second answer has no closing
  // newline and is still read, and the last carries a reconciled list that has to survive the
  // round trip.
  const Case cases[] = {
      {R"({"message":"Restart requested.","ok":true})" "\n", 200},
      {R"({"message":"Approval code is invalid, expired, or already used.","ok":false,"denied":true})", 403},
      {R"({"message":"Busy.","ok":false})" "\n", 409},
      {R"({"reconciled":[{"oldAddress":"10.0.0.1","newAddress":"10.0.0.2"}],"message":"Moved.","ok":true})", 200},
  };
  for (const auto& c : cases) {
    FakeHelper helper(socketPath(), FakeHelper::answering(c.answer));
    const auto [status, result] = executeApplianceAdmin(client_, restartNow());
    EXPECT_EQ(status, c.status) << c.answer;
    Result expected;
    ASSERT_TRUE(storageadmin::fromJson(json::Value::parse(c.answer), expected));
    EXPECT_EQ(storageadmin::encodeResult(result), storageadmin::encodeResult(expected));
    // The request is one line of JSON. Empty role, volume and code are written out, while optional
    // parts that were not set are left out.
    EXPECT_EQ(helper.requests(),
              (std::vector<std::string>{R"({"role":"","volume":"","code":"","reboot":{"now":true,"time":""}})" "\n"}));
    // The socket file stays behind when a helper ends, and binding the next one to an existing
    // path would fail.
    std::filesystem::remove(socketPath());
  }
}

TEST_F(ApplianceAdminTest, UnreachableOrSilentHelper) {
  const std::string unavailable = "Appliance administration is unavailable.";
  const std::string noAnswer =
      "Appliance administration did not respond. Check whether the change was applied before retrying.";
  auto [status, result] = executeApplianceAdmin(client_, restartNow());
  EXPECT_EQ(status, 503);
  EXPECT_EQ(result.message, unavailable);
  EXPECT_FALSE(result.ok);

  // A socket file nobody listens on is refused.
  {
    // Built and destroyed at once, which leaves the file without a listener. Connecting fails, so
    // no request was delivered and the answer is the same as with no file.
    FakeHelper helper(socketPath(), FakeHelper::answering(""));
  }
  std::tie(status, result) = executeApplianceAdmin(client_, restartNow());
  EXPECT_EQ(status, 503);
  EXPECT_EQ(result.message, unavailable);
  std::filesystem::remove(socketPath());

  // Here the connection was made and the helper may already have acted on the request. The message
  // therefore differs from the one above and asks the user to check before trying again.
  const std::pair<const char*, const char*> broken[] = {
      {"closes without a word", ""},
      {"half an answer", R"({"message":"Restart)"},
      {"not JSON", "<html>\n"},
  };
  for (const auto& [name, text] : broken) {
    FakeHelper helper(socketPath(), FakeHelper::answering(text));
    std::tie(status, result) = executeApplianceAdmin(client_, restartNow());
    EXPECT_EQ(status, 503) << name;
    EXPECT_EQ(result.message, noAnswer) << name;
    std::filesystem::remove(socketPath());
  }
}

TEST_F(ApplianceAdminTest, StalledHelperEndsAtTheExchangeDeadline) {
  std::atomic<bool> release{false};
  FakeHelper helper(socketPath(), [&](int, const std::string&) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto timed = [&](const Request& r) {
    const auto start = std::chrono::steady_clock::now();
    auto out = executeApplianceAdmin(client_, r);
    EXPECT_EQ(out.first, 503);
    return std::chrono::steady_clock::now() - start;
  };
  const auto plain = timed(restartNow());
  Request restore;
  restore.phoneApproved = true;
  restore.restoreConfiguration = storageadmin::ConfigurationBackup{};
  const auto longer = timed(restore);
  // Lets the helper's waiting loops end before the helper is destroyed. release is declared first
  // because those loops read it by reference until then.
  release = true;
  // Ten milliseconds below the configured 300 and 900, so coarse timing does not fail the test. An
  // early return still would.
  EXPECT_GE(plain, 290ms);
  EXPECT_GE(longer, 890ms);  // a restore gets its own, longer limit

  const ApplianceAdminClient real;
  EXPECT_EQ(real.connectTimeout, 1s);
  EXPECT_EQ(real.exchangeTimeout, 43s);
  EXPECT_EQ(real.restoreTimeout, 330s);
  // Connecting and an ordinary exchange take at most 1 + 43 = 44 seconds, which leaves one second
  // to write the answer before this deadline.
  EXPECT_EQ(real.writeDeadline, 45s);
}

struct Call {
  // The defaults describe a request that passes the access rule: a page served from loopback,
  // asking its own host. A case overrides only the fields it is about.
  std::string origin = "http://127.0.0.1:8787";
  std::string host = "127.0.0.1:8787";
  std::string remote = "127.0.0.1:50000";
  std::string contentType = "application/json";
  std::string body;
};

RecordingWriter call(const http::Handler& h, const Call& c) {
  http::Request r("POST", "/api/x");
  r.setHost(c.host);
  r.setRemoteAddr(c.remote);
  // An empty string means the header is left off altogether, not sent with an empty value.
  if (!c.origin.empty()) r.headers().set("Origin", c.origin);
  if (!c.contentType.empty()) r.headers().set("Content-Type", c.contentType);
  r.setBody(c.body);
  RecordingWriter w;
  h(w, r);
  return w;
}

TEST_F(ApplianceAdminTest, HandlerChecksInOrder) {
  FakeHelper helper(socketPath(), FakeHelper::answering(R"({"message":"Restart requested.","ok":true})" "\n"));
  const std::string restart = R"({"reboot":{"now":true}})";
  const std::string systemDiskApproved = R"({"role":"recordings","volume":"--system-disk","phoneApproved":true})";
  const std::string notLocal = "Open the dashboard on the local appliance.";
  struct Case {
    const char* name;
    std::string kind;
    bool local;
    Call call;
    int status;
    std::string message;
  };
  // The status shows how far a request got. Access comes first with 403, then the content type
  // with 415, then the body with 400 and the sentence of the route's kind. Wi-Fi from another
  // machine gets 403 on the dashboard but 400 on the phone route, so there only the body was
  // wrong. The IPv4-mapped loopback address also ends at 400, which means it counts as local.
  const Case cases[] = {
      {"no Origin", "reboot", true, {.origin = "", .body = restart}, 403, notLocal},
      {"foreign Origin", "reboot", true, {.origin = "http://evil.example", .body = restart}, 403, notLocal},
      {"phone route ignores Origin", "reboot", false, {.origin = "", .body = restart}, 200, "Restart requested."},
      {"wifi from another machine", "wifi", true, {.remote = "192.168.1.20:4000", .body = "{}"}, 403, notLocal},
      {"phone wifi from another machine", "wifi", false, {.remote = "192.168.1.20:4000", .body = "{}"}, 400,
       "Check the Wi-Fi adapter, network name, and password (8–63 characters)."},
      {"ipv4 from mapped loopback", "ipv4", true, {.remote = "[::ffff:127.0.0.1]:4000", .body = "{}"}, 400,
       "Check the IPv4 address, prefix, gateway and DNS settings."},
      {"charset parameter", "reboot", true, {.contentType = "application/json; charset=utf-8", .body = restart}, 415,
       "Send the request as JSON."},
      {"no content type", "reboot", true, {.contentType = "", .body = restart}, 415, "Send the request as JSON."},
      {"broken JSON", "reboot", true, {.body = "{"}, 400,
       "Confirm an immediate reboot or enter a valid schedule and approval code."},
      {"claimed phone approval", "storage", true, {.body = systemDiskApproved}, 400,
       "Select an eligible volume and enter the approval code."},
      {"kind must match the route", "storage", true, {.body = restart}, 400,
       "Select an eligible volume and enter the approval code."},
      {"installation shares the storage sentence", "installation", true, {.body = restart}, 400,
       "Select an eligible volume and enter the approval code."},
      {"update check sentence", "update-check", true, {.body = restart}, 400, "Invalid update check request."},
      {"over the body limit", "reboot", true,
       {.body = R"({"reboot":{"now":true},"x":")" + std::string(storageadmin::MaxRequestBytes, 'a') + "\"}"}, 400,
       "Confirm an immediate reboot or enter a valid schedule and approval code."},
      {"valid, trailing data ignored", "reboot", true, {.body = restart + " trailing"}, 200, "Restart requested."},
  };
  size_t forwarded = 0;
  for (const auto& c : cases) {
    ApplianceAdminClient client = client_;
    // The dashboard's bindings sit behind their row's rule; the phone's have none.
    http::Handler h = applianceAdmin(client, c.kind);
    // Only the chosen branch moves the handler, so naming it in both is fine.
    const auto w = call(c.local ? GuardedRoute(ApplianceAdminAccess(c.kind), std::move(h)) : std::move(h), c.call);
    EXPECT_EQ(w.status(), c.status) << c.name;
    Result r;
    ASSERT_TRUE(storageadmin::fromJson(json::Value::parse(w.body), r)) << c.name << ": " << w.body;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(w.body.back(), '\n') << c.name;
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(w.sent().get("Cache-Control"), "no-store") << c.name;
    if (c.status == 200) {
      ++forwarded;
      // The helper may take longer than a usual response is allowed, so the handler extends the
      // write deadline when it forwards a request.
      ASSERT_TRUE(w.extended) << c.name;
      EXPECT_EQ(*w.extended, client.writeDeadline);
    } else {
      EXPECT_EQ(w.body, storageadmin::encodeResult(Result{{}, {}, c.message, false, false})) << c.name;
    }
  }
  // Two cases end in 200, so the helper must have seen exactly two requests. The refused ones were
  // stopped before the socket.
  EXPECT_EQ(helper.requests().size(), forwarded);
}

TEST_F(ApplianceAdminTest, HelperOutcomeBecomesTheStatus) {
  const std::pair<const char*, int> answers[] = {
      {R"({"message":"Approval code is invalid, expired, or already used.","ok":false,"denied":true})", 403},
      {R"({"message":"Volume busy.","ok":false})", 409},
  };
  for (const auto& [answer, status] : answers) {
    FakeHelper helper(socketPath(), FakeHelper::answering(answer));
    const auto w = call(applianceAdmin(client_, "storage"),
                        {.body = R"({"role":"recordings","volume":"--system-disk","code":"0123456789abcdef01234567"})"});
    EXPECT_EQ(w.status(), status);
    // The helper's fields come back in the same order and form, with a newline added where its
    // answer had none.
    EXPECT_EQ(w.body, std::string(answer) + "\n");
    std::filesystem::remove(socketPath());
  }
  // The loop removed the last socket file, so this request finds no helper and the failed
  // connection reaches the client as 503.
  const auto w = call(applianceAdmin(client_, "reboot"), {.body = R"({"reboot":{"now":true}})"});
  EXPECT_EQ(w.status(), 503);
}

TEST(ApplianceAdminRowsTest, NineDashboardBindingsInApplianceMode) {
  std::vector<std::string> patterns;
  for (const auto& row : ApplianceAdminRows()) {
    EXPECT_EQ(row.scope, RouteScope::Appliance) << row.pattern;
    patterns.push_back(row.pattern);
  }
  // Pins the count and the order as well as the paths, so a binding that is added, dropped or
  // moved has to be changed here too.
  EXPECT_EQ(patterns, (std::vector<std::string>{
                          "POST /api/storage/assign", "POST /api/cameras", "POST /api/cameras/source",
                          "POST /api/cameras/installation", "POST /api/cameras/delete", "POST /api/network/wifi",
                          "POST /api/network/ipv4", "POST /api/system/reboot", "POST /api/updates/check"}));
}

}  // namespace
}  // namespace vorn::backend
