#include "backend/cameras/camera_approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "crypto/encoding.hpp"
#include "json/read.hpp"
#include "support/approval_harness.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::RecordingWriter;

using Answer = vorn::testing::Called;

const std::string Camera = R"({"camera":{"name":"front","rtsp":"rtsp://admin:s3cret@10.0.0.2:554/Streaming/101"}})";

struct CameraFixture {
  vorn::testing::TempRoot root;
  std::shared_ptr<vorn::testing::StepTime> time = std::make_shared<vorn::testing::StepTime>();
  std::atomic<int> sends{0};
  std::vector<storageadmin::Request> sent;
  std::function<void()> during = [] {};
  std::unique_ptr<CameraApprovals> approvals;

  CameraFixture() {
    CameraApprovalSettings s;
    s.fingerprint = "ab12cd";
    s.time = time;
    s.send = [this](http::ResponseWriter& w, const storageadmin::Request& req) {
      ++sends;
      sent.push_back(req);
      (void)w.extendWriteDeadline(45s);
      during();
      return AdminOutcome{200, storageadmin::Result{{}, {}, "Camera saved.", true, false}};
    };
    approvals = std::make_unique<CameraApprovals>(std::move(s));
  }

  Answer start(const std::string& body = Camera, bool local = true) {
    return vorn::testing::callHandler(GuardedRoute(CameraApprovalAccess, [this](http::ResponseWriter& w, http::Request& r) { approvals->start(w, r); }), vorn::testing::approvalRequest("POST", "/api/cameras/phone-approval", body, local));
  }
  Answer poll(const std::string& key, bool apply) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->result(w, r); },
                vorn::testing::approvalRequest("POST", "/api/cameras/phone-approval/result",
                        "{\"token\":\"" + key + "\",\"apply\":" + (apply ? "true" : "false") + "}"));
  }
  Answer cancel(const std::string& key) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->cancel(w, r); },
                vorn::testing::approvalRequest("DELETE", "/api/cameras/phone-approval", "{\"token\":\"" + key + "\"}"));
  }
  Answer phone(const std::string& action, const std::string& token) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->Peer(w, r); },
                vorn::testing::approvalRequest("POST", "/v1/pair/camera-approval/" + action, "{\"token\":\"" + token + "\"}"));
  }

  // The QR's payload, read back from the PNG with zbarimg.
  json::Value qrPayload(const Answer& started) {
    qrText = vorn::testing::approvalQRPayload(started, "camera-approval", root.dir());
    auto v = json::Parse(qrText);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }
  std::string qrText;
};

std::string message(const Answer& a) { return a.body.is_object() ? a.body.value("message", std::string()) : ""; }

TEST(CameraApprovals, ApprovedChangeRunsOnceWithApply) {
  CameraFixture f;
  auto started = f.start();
  ASSERT_EQ(started.status, 201) << started.text;
  EXPECT_EQ(started.body["expiresIn"].get<int>(), 120);
  std::string key = started.body["token"].get<std::string>();
  auto payload = f.qrPayload(started);
  std::string token = payload["token"].get<std::string>();
  EXPECT_EQ(f.qrText, "{\"fingerprint\":\"ab12cd\",\"token\":\"" + token + "\"}");
  EXPECT_NE(token, key);

  auto details = f.phone("details", token);
  EXPECT_EQ(details.text, R"({"camera":"front","address":"10.0.0.2:554","editSource":false})" "\n");
  EXPECT_EQ(f.poll(key, true).text, R"({"message":"","state":"pending"})" "\n");
  EXPECT_EQ(f.phone("approve", token).text, "{\"approved\":true}\n");
  auto twice = f.phone("approve", token);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(message(twice), "This approval QR has expired or already been used.");

  auto waiting = f.poll(key, false);
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(waiting.text, "{\"state\":\"approved\"}\n");
  EXPECT_EQ(f.sends, 0);
  auto run = f.poll(key, true);
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(message(run), "Camera saved.");
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.sent[0].phoneApproved);
  EXPECT_EQ(f.sent[0].Kind(), "camera");
  EXPECT_EQ(f.cancel(key).status, 409);
  f.time->advance(119s);
  EXPECT_EQ(f.poll(key, true).status, 200);  // replayed
  f.time->advance(2s);
  auto gone = f.poll(key, true);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(message(gone), "The approval QR expired. Request a new one.");
  EXPECT_EQ(f.sends, 1);
}

TEST(CameraApprovals, StartRefusals) {
  CameraFixture f;
  struct Case {
    std::string body;
    bool local;
    int status;
    std::string message;
  } cases[] = {
      {Camera, false, 403, "Open Cameras on the local appliance."},
      {R"({"camera":{"name":"front","editPolicy":true,"retentionDays":7}})", true, 400,
       "Check the camera ID, RTSP URL and recording settings."},
      {R"({"camera":{"name":"front","rtsp":"rtsp://10.0.0.2/"},"phoneApproved":true})", true, 400,
       "Invalid camera approval request."},
      {"{}", true, 400, "Check the camera ID, RTSP URL and recording settings."},
  };
  for (const auto& c : cases) {
    auto a = f.start(c.body, c.local);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(message(a), c.message) << c.body;
  }
}

TEST(CameraApprovals, DeclinedChangeCanNeverRun) {
  CameraFixture f;
  auto started = f.start();
  std::string key = started.body["token"].get<std::string>();
  std::string token = f.qrPayload(started)["token"].get<std::string>();
  EXPECT_EQ(f.phone("approve/x", token).status, 404);
  EXPECT_EQ(f.phone("decline", token).text, "{\"declined\":true}\n");
  EXPECT_EQ(f.phone("approve", token).status, 404);
  auto declined = f.poll(key, true);
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(message(declined), "Camera setup was declined on the phone.");
  EXPECT_EQ(f.sends, 0);
}

TEST(CameraApprovals, TwentyFourPendingAtMost) {
  CameraFixture f;
  for (int i = 0; i < 24; ++i) ASSERT_EQ(f.start().status, 201);
  auto full = f.start();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(message(full), "Camera approval is busy. Try again shortly.");
  f.time->advance(121s);
  EXPECT_EQ(f.start().status, 201);
}

TEST(CameraApprovals, ForeignOwnersCannotPollOrCancel) {
  CameraFixture f;
  storageadmin::Camera camera;
  camera.name = "front";
  camera.rtsp = "rtsp://10.0.0.2:554/";
  RecordingWriter w;
  f.approvals->startApproval(w, camera, "desktop-one");
  ASSERT_EQ(w.status(), 201);
  std::string key = json::Parse(w.body)->at("token").get<std::string>();
  EXPECT_EQ(f.poll(key, true).status, 410);
  auto c = f.cancel(key);
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(message(c), "Camera approval unavailable.");
  auto other = vorn::testing::callHandler([&](auto& rw, auto& r) { f.approvals->pollApproval(rw, r, "desktop-two"); },
                                   vorn::testing::approvalRequest("POST", "/", "{\"token\":\"" + key + "\"}"));
  EXPECT_EQ(other.status, 410);
  auto own = vorn::testing::callHandler([&](auto& rw, auto& r) { f.approvals->cancelApproval(rw, r, "desktop-one"); },
                                 vorn::testing::approvalRequest("POST", "/", "{\"token\":\"" + key + "\"}"));
  EXPECT_EQ(own.text, "{\"cancelled\":true}\n");
  EXPECT_EQ(f.cancel("unknown").text, "{\"cancelled\":true}\n");
}

TEST(CameraApprovals, TwoApplyingPollsSendOnce) {
  CameraFixture f;
  vorn::testing::Gate gate;
  f.during = [&] {
    gate.pass();
  };
  auto started = f.start();
  std::string key = started.body["token"].get<std::string>();
  f.phone("approve", f.qrPayload(started)["token"].get<std::string>());
  Answer first;
  std::thread runner([&] { first = f.poll(key, true); });
  gate.waitEntered();
  auto second = f.poll(key, true);
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.body["state"].get<std::string>(), "running");
  gate.open();
  runner.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(f.sends, 1);
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(CameraApprovalTimers, ShareOneThreadThatEndsWithTheSet) {
  CameraApprovalSettings s;
  s.fingerprint = "ab12cd";  // the real clock: lifetime timers as in service
  auto approvals = std::make_unique<CameraApprovals>(std::move(s));
  const std::size_t before = threadsOfThisProcess();
  for (int i = 0; i < 300; ++i) {
    auto started = vorn::testing::callHandler([&](auto& w, auto& r) { approvals->start(w, r); },
                                              vorn::testing::approvalRequest("POST", "/api/cameras/phone-approval", Camera));
    ASSERT_EQ(started.status, 201) << started.text;
    auto key = started.body["token"].get<std::string>();
    auto cancelled = vorn::testing::callHandler(
        [&](auto& w, auto& r) { approvals->cancel(w, r); },
        vorn::testing::approvalRequest("DELETE", "/api/cameras/phone-approval", "{\"token\":\"" + key + "\"}"));
    ASSERT_EQ(cancelled.status, 200) << cancelled.text;
  }
  EXPECT_LE(threadsOfThisProcess(), before + 1) << "300 timers wait on one thread";
  approvals.reset();
  EXPECT_LE(threadsOfThisProcess(), before) << "the timer thread ends with its set";
}

}  // namespace
}  // namespace vorn::backend
