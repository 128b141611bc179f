// Address reconciliation through the real helper process, started per connection as systemd
// starts it, in private mount and network namespaces: the helper machine of the other
// end-to-end tests (tmpfs over /run, an overlay over /etc whose writes stay in the
// namespace), a fake systemctl bound over the real one, and stand-in cameras on private
// addresses of the namespace's own loopback.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "storageadmin/protocol/helper_client.hpp"
#include "support/digest_fields.hpp"
#include "support/helper_namespace.hpp"
#include "support/net_namespace.hpp"
#include "support/scripted_rtsp.hpp"
#include "support/unix_listener.hpp"
#include "support/missing.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using testing::RtspRequest;
using testing::ScriptedRtsp;

const char* const InnerFlag = "VORN_RECONCILE_E2E_NAMESPACE";
const char* const Scratch = "/run/vorn-reconcile-e2e";
const std::string Nonce = "a71c03";

using testing::readText;
using testing::writeText;

TEST(ReconcileEndToEnd, ThroughTheRealHelper) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for private namespaces";
  auto inner = testing::runInPrivateMountAndNetworkNamespace(InnerFlag, "ReconcileEndToEnd.InsidePrivateNamespaces", 60s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

TEST(ReconcileEndToEnd, InsidePrivateNamespaces) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own namespaces";
  // Never mount or add addresses in the namespaces we were started from.
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  ASSERT_TRUE(testing::insideNetworkNamespaceOf(InnerFlag)) << "not in a private network namespace";
  if (!testing::mountHelperMachine(Scratch)) GTEST_SKIP() << "mounts refused";
  const std::string systemctlLog = std::string(Scratch) + "/systemctl.log";
  writeText(std::string(Scratch) + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + systemctlLog + "\n", 0755);
  if (!testing::mountOrNote((std::string(Scratch) + "/systemctl").c_str(), std::string(paths::Systemctl).c_str(),
                            nullptr, MS_BIND))
    GTEST_SKIP() << "bind mounts refused";
  ASSERT_TRUE(testing::addLoopbackAddress("10.77.112.8/32"));
  ASSERT_TRUE(testing::addLoopbackAddress("10.77.112.9/32"));

  // The old address 10.77.112.2 is gone. The first candidate asks for Basic; the second is
  // the recorder, at the standard port, behind a Digest login.
  ScriptedRtsp basic([](const RtspRequest& r) -> std::optional<std::string> {
    if (r.authorization.empty())
      return ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n");
    return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "", ScriptedRtsp::sdp(true));
  }, "10.77.112.8");
  ScriptedRtsp recorder([](const RtspRequest& r) -> std::optional<std::string> {
    if (!r.authorization.empty() && testing::DigestAnswerMatches(r.authorization, "DESCRIBE", "s3cret", Nonce))
      return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "", ScriptedRtsp::sdp(true));
    return ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized",
                               "WWW-Authenticate: Digest realm=\"nvr\", nonce=\"" + Nonce + "\", qop=\"auth\"\r\n");
  }, "10.77.112.9", 554);

  const std::string cameras(paths::CamerasDir);
  std::filesystem::create_directories(cameras);
  writeText(cameras + "/nvr-ch1.rtsp", "rtsp://admin:s3cret@10.77.112.2/Streaming/101\n", 0600);
  writeText(cameras + "/nvr-ch2.rtsp", "rtsp://admin:s3cret@10.77.112.2/Streaming/201\n", 0600);

  testing::UnixListener listener(std::string(paths::StorageSocket),
                                 testing::UnixListener::spawning({VORN_EXECUTABLE, "storage-helper"}));
  ASSERT_TRUE(listener.ok());
  Request request;
  request.reconcileCameras =
      ReconcileRequest{{{"10.77.112.8", basic.port(), "10.77.112.2"}, {"10.77.112.9", 0, "10.77.112.2"}}};
  ASSERT_TRUE(request.Valid());
  auto answer = ExchangeWithHelper(std::string(paths::StorageSocket), request, HelperExchange{});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->message, "Checked offline cameras; updated 2 source(s).");
  ASSERT_EQ(answer->reconciled.size(), 1u);
  EXPECT_EQ(answer->reconciled[0].oldAddress, "10.77.112.2");
  EXPECT_EQ(answer->reconciled[0].newAddress, "10.77.112.9");

  // The saved URL had no port: the new one writes 554 out.
  EXPECT_EQ(readText(cameras + "/nvr-ch1.rtsp"), "rtsp://admin:s3cret@10.77.112.9:554/Streaming/101\n");
  EXPECT_EQ(readText(cameras + "/nvr-ch2.rtsp"), "rtsp://admin:s3cret@10.77.112.9:554/Streaming/201\n");
  struct stat st {};
  ASSERT_EQ(::stat((cameras + "/nvr-ch1.rtsp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readText(systemctlLog),
            "try-restart korvel-vorn-record@nvr-ch1.service\ntry-restart korvel-vorn-record@nvr-ch2.service\n");
  // The Basic host got one plain DESCRIBE and nothing of the login.
  ASSERT_EQ(basic.requests().size(), 1u);
  EXPECT_TRUE(basic.requests()[0].authorization.empty());
  EXPECT_EQ(recorder.requests().size(), 2u);
}

}  // namespace
}  // namespace vorn::storageadmin
