/*
 * Sends JSON requests through Serve on a temporary machine and compares the complete answer lines.
 * Each exchange is a connection of its own, so what carries over from one request to the next lies
 * in files under the temporary root, such as saved cameras and spent approval codes. The order of
 * requests within a test therefore matters.
 */
#include "storageadmin/helper_actions.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "storageadmin/codes.hpp"
#include "storageadmin/helper_fixture.hpp"

namespace vorn::storageadmin {
namespace {

// The helper's own answers to requests for the actions of this folder, through Serve.
class HelperActions : public HelperMachine {
 protected:
  HelperActions() {
    std::filesystem::create_directories(std::filesystem::path(root_.path(paths::InstallDir)).parent_path());
    AddApplianceActions(actions_, sys_, ServiceTexts{"broken", "socket", "service", "startup"});
  }
  // The request is written before Serve runs and the answer is read after it returns, all on one
  // thread, so both must fit in the socket buffers.
  std::string exchange(const std::string& request) {
    int fd[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    EXPECT_EQ(::write(fd[0], request.data(), request.size()), ssize_t(request.size()));
    Serve(sys_, fd[1], fd[1], actions_);
    ::close(fd[1]);
    std::string out;
    char buf[4096];
    // Stops at end of file or on an error, since read then returns 0 or -1.
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd[0]);
    return out;
  }
  std::string issue() {
    std::ostringstream out;
    EXPECT_TRUE(IssueCode(sys_, "Storage", out));
    const std::string s = out.str();
    // Takes the 24 characters before the last one. With 60 characters of output, it starts at 35
    // and leaves out index 59. Output shorter than 25 characters would wrap the subtraction and
    // make substr throw.
    return s.substr(s.size() - 25, 24);
  }
  Actions actions_;
};

TEST_F(HelperActions, ReconciliationNeedsNoCodeAndLooksOnlyAtCamerasWithALogin) {
  const std::string request = R"({"reconcileCameras":{"candidates":[{"address":"10.0.0.9","rtspPort":8554}]}})";
  EXPECT_EQ(exchange(request), "{\"message\":\"No saved cameras to check.\",\"ok\":true}\n");
  // The address holds no user name or password, so this camera counts as saved but not as one to
  // recover.
  root_.write(std::string(paths::CamerasDir) + "/front.rtsp", "rtsp://10.0.0.2/x\n", 0600);
  EXPECT_EQ(exchange(request), "{\"message\":\"No cameras with saved logins require IP recovery.\",\"ok\":true}\n");
  EXPECT_EQ(exchange(R"({"reconcileCameras":{"candidates":[{"address":"8.8.8.8"}]}})"),
            "{\"message\":\"Invalid administration request.\",\"ok\":false}\n");
}

TEST_F(HelperActions, CameraRequestsUseTheirCodeOrTheirApproval) {
  // One code serves both requests below: the save spends it, and the deletion that repeats it is
  // denied and leaves the file in place.
  const std::string code = issue();
  EXPECT_EQ(exchange(R"({"camera":{"name":"front","rtsp":"rtsp://10.0.0.2/x"},"code":")" + code + "\"}"),
            "{\"message\":\"Camera saved and recorder started. Open Live View to check the feed.\",\"ok\":true}\n");
  EXPECT_EQ(root_.read(std::string(paths::CamerasDir) + "/front.rtsp"), "rtsp://10.0.0.2/x\n");
  // The code is used up.
  EXPECT_EQ(exchange(R"({"camera":{"name":"front","deleteCamera":true},"code":")" + code + "\"}"),
            "{\"message\":\"Approval code is invalid, expired, or already used.\",\"ok\":false,\"denied\":true}\n");
  EXPECT_TRUE(root_.exists(std::string(paths::CamerasDir) + "/front.rtsp"));
  EXPECT_EQ(exchange(R"({"camera":{"name":"front","deleteCamera":true},"phoneApproved":true})"),
            "{\"message\":\"Camera permanently removed.\",\"ok\":true}\n");
  EXPECT_FALSE(root_.exists(std::string(paths::CamerasDir) + "/front.rtsp"));
  // A policy change needs a code, never a phone approval.
  EXPECT_EQ(exchange(R"({"camera":{"name":"front","editPolicy":true,"retentionDays":1},"phoneApproved":true})"),
            "{\"message\":\"Invalid administration request.\",\"ok\":false}\n");
}

TEST_F(HelperActions, RecordingWideActionsAndTheServicesSetUp) {
  // Neither request carries a code or an approval. 20 minutes is accepted and 25 is refused.
  EXPECT_EQ(exchange(R"({"clipSettings":{"minutes":20}})"),
            "{\"message\":\"Clip duration saved for all cameras. Recorders are restarting.\",\"ok\":true}\n");
  EXPECT_EQ(exchange(R"({"clipSettings":{"minutes":25}})"), "{\"message\":\"Invalid administration request.\",\"ok\":false}\n");
  EXPECT_EQ(exchange(R"({"clearRecordings":true,"phoneApproved":true})"),
            "{\"message\":\"Recordings cleared (0 recording folders wiped). Korvel Vorn OS and settings remain "
            "untouched.\",\"ok\":true}\n");
  // Both files are present for the first request. The key then stays, so removing the feeds file
  // alone turns the failure into a success.
  root_.write(paths::UpdateFeeds, "{}");
  root_.write(paths::UpdatePublicKey, "key");
  EXPECT_EQ(exchange(R"({"ensureUpdateTimers":true})"),
            "{\"message\":\"Unable to enable one or more appliance services.\",\"ok\":false}\n");
  std::filesystem::remove(root_.path(paths::UpdateFeeds));
  EXPECT_EQ(exchange(R"({"ensureUpdateTimers":true})"),
            "{\"message\":\"Appliance timers and terminal are enabled.\",\"ok\":true}\n");
}

}  // namespace
}  // namespace vorn::storageadmin
