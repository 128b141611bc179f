#include "storageadmin/camera_reconcile.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "files/file_lock.hpp"
#include "storageadmin/helper_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/digest_fields.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_rtsp.hpp"

namespace vorn::storageadmin {
namespace {

using namespace std::chrono_literals;
using testing::RtspRequest;
using testing::ScriptedRtsp;

// Loopback stands in for the LAN here; the private-range rule itself is tested on its own.
const AddressRule Loopback = [](const ip::Address& a) { return a.is4() && a.isLoopback(); };

const std::string Nonce = "6b1f0c9e";
const std::string Password = "s3cret";

// How a stand-in at a candidate address answers a DESCRIBE.
enum class Peer {
  Bare200,           // 200 at once, no challenge
  BasicThen200,      // a Basic challenge, then 200 to anything
  Digest,            // Digest without qop, the answer checked
  DigestQop,         // Digest with qop "auth"
  DigestNamedMd5,    // algorithm=MD5, qop "auth,auth-int" and an opaque value
  BasicListedFirst,  // a Basic and then a Digest challenge
  DigestMd5Sess,
  DigestSha256,
  DigestNoNonce,
  DigestOtherLogin,  // checks the answer against another password
  NotRtsp,
  EndlessHeaders,
};

std::string challengeOf(Peer p) {
  const std::string digest = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"" + Nonce + "\"";
  switch (p) {
    case Peer::BasicThen200: return "WWW-Authenticate: Basic realm=\"cam\"\r\n";
    case Peer::DigestQop: return digest + ", qop=\"auth\"\r\n";
    case Peer::DigestNamedMd5: return digest + ", algorithm=MD5, qop=\"auth,auth-int\", opaque=\"op1\"\r\n";
    case Peer::BasicListedFirst: return "WWW-Authenticate: Basic realm=\"cam\"\r\n" + digest + "\r\n";
    case Peer::DigestMd5Sess: return digest + ", algorithm=MD5-sess, qop=\"auth\"\r\n";
    case Peer::DigestSha256: return digest + ", algorithm=SHA-256, qop=\"auth\"\r\n";
    case Peer::DigestNoNonce: return "WWW-Authenticate: Digest realm=\"cam\"\r\n";
    default: return digest + "\r\n";
  }
}

ScriptedRtsp::Script camera(Peer p, std::string password = Password) {
  return [p, password](const RtspRequest& r) -> std::optional<std::string> {
    if (p == Peer::NotRtsp) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (p == Peer::EndlessHeaders) {
      std::string out = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.cseq + "\r\n";
      while (out.size() < 3 * ProofReadLimit) out += "X-Pad: " + std::string(100, 'x') + "\r\n";
      return out;
    }
    const std::string ok = ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "", ScriptedRtsp::sdp(true));
    if (p == Peer::Bare200) return ok;
    if (r.authorization.empty()) return ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized", challengeOf(p));
    if (p == Peer::BasicThen200) return ok;
    const auto f = testing::DigestFields(r.authorization);
    const bool right = f.count("username") && f.at("username") == "admin" &&
                       testing::DigestAnswerMatches(r.authorization, "DESCRIBE",
                                                    p == Peer::DigestOtherLogin ? "another" : password, Nonce);
    return right ? ok : ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized", challengeOf(p));
  };
}

class Reconcile : public HelperMachine {
 protected:
  void save(const std::string& name, const std::string& url) {
    root_.write(std::string(paths::CamerasDir) + "/" + name + ".rtsp", url + "\n", 0600);
  }
  std::string saved(const std::string& name) const {
    return root_.read(std::string(paths::CamerasDir) + "/" + name + ".rtsp");
  }
  Result run(const std::vector<ReconcileCandidate>& candidates, const tasks::Context& ctx = tasks::Context()) {
    return reconcileCameras(sys_, ctx.withTimeout(30s), ReconcileRequest{candidates}, Loopback);
  }
  // A candidate the dashboard found to be the device connected at the old address.
  static ReconcileCandidate at(const ScriptedRtsp& s) { return {s.address(), s.port(), "127.0.0.1"}; }

  // An old address where nothing answers any more.
  testing::ClosedPort gone_;
  std::string oldUrl(std::string_view path = "/Streaming/101", std::string_view login = "admin:s3cret") const {
    return "rtsp://" + std::string(login) + "@127.0.0.1:" + std::to_string(gone_.port()) + std::string(path);
  }
};

// Neither the password nor a Basic form of the login ever leaves the helper.
void expectLoginKept(const ScriptedRtsp& s, const std::string& password) {
  for (const RtspRequest& r : s.requests()) {
    EXPECT_EQ(r.text.find(password), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("Basic"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(crypto::Base64Encode("admin:" + password)), std::string::npos) << r.text;
  }
}

struct ProofCase {
  const char* label;
  Peer peer;
  bool moved;
  size_t requests;  // DESCRIBEs the stand-in received
};

void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.label; }

class ReconcileProof : public Reconcile, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(ReconcileProof, MovesOnlyToAHostThatAnsweredTheDigestLogin) {
  const ProofCase& c = GetParam();
  save("front", oldUrl());
  ScriptedRtsp peer(camera(c.peer), "127.0.0.5");
  const Result r = run({at(peer)});

  EXPECT_TRUE(r.ok);
  EXPECT_EQ(peer.requests().size(), c.requests);
  expectLoginKept(peer, Password);
  if (c.moved) {
    EXPECT_EQ(r.message, "Checked offline cameras; updated 1 source(s).");
    ASSERT_EQ(r.reconciled.size(), 1u);
    EXPECT_EQ(r.reconciled[0].oldAddress, "127.0.0.1");
    EXPECT_EQ(r.reconciled[0].newAddress, "127.0.0.5");
    EXPECT_EQ(saved("front"), "rtsp://admin:s3cret@127.0.0.5:" + std::to_string(peer.port()) + "/Streaming/101\n");
    EXPECT_EQ(newSystemctlCalls(), std::vector<std::string>{"try-restart korvel-vorn-record@front.service"});
    const auto second = peer.requests().at(1);
    EXPECT_EQ(second.cseq, "2");
    EXPECT_EQ(testing::DigestFields(second.authorization).at("uri"),
              "rtsp://127.0.0.5:" + std::to_string(peer.port()) + "/Streaming/101");
  } else {
    EXPECT_EQ(r.message, "Checked offline cameras; updated 0 source(s).");
    EXPECT_TRUE(r.reconciled.empty());
    EXPECT_EQ(saved("front"), oldUrl() + "\n");
    EXPECT_TRUE(newSystemctlCalls().empty());
  }
  for (const RtspRequest& q : peer.requests()) {
    EXPECT_EQ(q.method, "DESCRIBE");
  }
  if (!peer.requests().empty()) {
    EXPECT_TRUE(peer.requests()[0].authorization.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ReconcileProof,
    ::testing::Values(ProofCase{"bare 200 proves nothing for a camera with a login", Peer::Bare200, false, 1},
                      ProofCase{"a Basic challenge is never answered", Peer::BasicThen200, false, 1},
                      ProofCase{"Digest without qop", Peer::Digest, true, 2},
                      ProofCase{"Digest with qop auth", Peer::DigestQop, true, 2},
                      ProofCase{"Digest naming MD5 with an opaque value", Peer::DigestNamedMd5, true, 2},
                      ProofCase{"the Digest challenge after a Basic one", Peer::BasicListedFirst, true, 2},
                      ProofCase{"MD5-sess is not answered", Peer::DigestMd5Sess, false, 1},
                      ProofCase{"SHA-256 is not answered", Peer::DigestSha256, false, 1},
                      ProofCase{"a challenge without a nonce", Peer::DigestNoNonce, false, 1},
                      ProofCase{"a camera with another login", Peer::DigestOtherLogin, false, 2},
                      ProofCase{"an answer that is not RTSP", Peer::NotRtsp, false, 1},
                      ProofCase{"a reply past the read limit", Peer::EndlessHeaders, false, 1}),
    [](const auto& info) { return std::to_string(info.index); });

// Any LAN host can send a Digest challenge and then 200 whatever the answer: that proves
// only that the appliance knows the password. Without the scan identity of the device
// connected at the old address (named as the candidate's former address) nothing moves,
// and the host never sees the login at all.
TEST_F(Reconcile, AHostThatAcceptsAnyLoginIsNotTakenForTheCamera) {
  save("front", oldUrl());
  ScriptedRtsp anything([](const RtspRequest& r) -> std::optional<std::string> {
    if (r.authorization.empty())
      return ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized", challengeOf(Peer::DigestQop));
    return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "", ScriptedRtsp::sdp(true));
  }, "127.0.0.16");
  for (const std::string& former : {std::string(), std::string("127.0.0.2")}) {
    SCOPED_TRACE(former.empty() ? "no former address" : "another device's former address");
    Result r;
    const auto lines = testing::linesLoggedBy([&] { r = run({{anything.address(), anything.port(), former}}); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Checked offline cameras; updated 0 source(s).");
    EXPECT_TRUE(r.reconciled.empty());
    EXPECT_EQ(saved("front"), oldUrl() + "\n");
    EXPECT_TRUE(anything.requests().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("reconcile cameras at 127.0.0.1: no scanned device carries the identity remembered"),
              std::string::npos)
        << lines[0];
  }
  EXPECT_TRUE(newSystemctlCalls().empty());
}

TEST_F(Reconcile, PasswordWithReservedCharactersSurvivesTheRewriteByteForByte) {
  // The password is p@ss:w/rd%#x; the proof uses it decoded and the file keeps its escapes.
  const std::string login = "admin:p%40ss%3Aw%2Frd%25%23x";
  save("front", oldUrl("/Streaming/101?transport=tcp", login));
  ScriptedRtsp peer(camera(Peer::DigestQop, "p@ss:w/rd%#x"), "127.0.0.6");
  const Result r = run({at(peer)});
  EXPECT_EQ(r.message, "Checked offline cameras; updated 1 source(s).");
  EXPECT_EQ(saved("front"),
            "rtsp://" + login + "@127.0.0.6:" + std::to_string(peer.port()) + "/Streaming/101?transport=tcp\n");
  expectLoginKept(peer, "p@ss:w/rd%#x");
}

TEST_F(Reconcile, ChannelsBehindOneAddressMoveTogether) {
  for (int ch = 1; ch <= 3; ++ch)
    save("nvr-ch" + std::to_string(ch), oldUrl("/Streaming/Channels/" + std::to_string(ch) + "01"));
  // Never looked at: no login, a host name, an address outside the allowed range, not a camera name.
  save("open", "rtsp://127.0.0.1:" + std::to_string(gone_.port()) + "/open");
  save("named", "rtsp://admin:s3cret@camera.invalid:554/named");
  save("outside", "rtsp://admin:s3cret@192.0.2.10:554/outside");
  save("Upper", oldUrl("/upper"));
  std::filesystem::create_directories(root_.path(std::string(paths::CamerasDir) + "/folder.rtsp"));
  ScriptedRtsp peer(camera(Peer::Digest), "127.0.0.7");
  const Result r = run({at(peer)});

  EXPECT_EQ(r.message, "Checked offline cameras; updated 3 source(s).");
  ASSERT_EQ(r.reconciled.size(), 1u);
  EXPECT_EQ(r.reconciled[0].newAddress, "127.0.0.7");
  const std::string moved = "rtsp://admin:s3cret@127.0.0.7:" + std::to_string(peer.port());
  for (int ch = 1; ch <= 3; ++ch)
    EXPECT_EQ(saved("nvr-ch" + std::to_string(ch)), moved + "/Streaming/Channels/" + std::to_string(ch) + "01\n");
  EXPECT_EQ(saved("open"), "rtsp://127.0.0.1:" + std::to_string(gone_.port()) + "/open\n");
  EXPECT_EQ(saved("Upper"), oldUrl("/upper") + "\n");
  // One proof for the group, with the first camera's stream.
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_NE(peer.requests()[0].text.find("/Streaming/Channels/101 RTSP/1.0"), std::string::npos);
  EXPECT_EQ(newSystemctlCalls(), (std::vector<std::string>{"try-restart korvel-vorn-record@nvr-ch1.service",
                                                           "try-restart korvel-vorn-record@nvr-ch2.service",
                                                           "try-restart korvel-vorn-record@nvr-ch3.service"}));
}

TEST_F(Reconcile, AnOldAddressThatStillAnswersIsLeftAlone) {
  ScriptedRtsp old(camera(Peer::Digest), "127.0.0.8");
  save("front", old.url("/Streaming/101", "admin", Password));
  ScriptedRtsp peer(camera(Peer::Digest), "127.0.0.9");
  const Result r = run({at(peer)});
  EXPECT_EQ(r.message, "Checked offline cameras; updated 0 source(s).");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(saved("front"), old.url("/Streaming/101", "admin", Password) + "\n");
}

TEST_F(Reconcile, CandidatesInOrderOldAddressPassedOverSavedPortKept) {
  save("front", oldUrl());
  // At the old address but another port: passed over although it would prove itself.
  ScriptedRtsp sameHost(camera(Peer::Digest), "127.0.0.1");
  // Without a port of its own the candidate is probed at the saved port.
  ScriptedRtsp atSavedPort(camera(Peer::Digest), "127.0.0.10", gone_.port());
  ScriptedRtsp later(camera(Peer::Digest), "127.0.0.11");
  const Result r = run({at(sameHost), {"127.0.0.10", 0, "127.0.0.1"}, at(later)});
  EXPECT_EQ(r.message, "Checked offline cameras; updated 1 source(s).");
  EXPECT_TRUE(sameHost.requests().empty());
  EXPECT_TRUE(later.requests().empty());
  EXPECT_EQ(saved("front"), "rtsp://admin:s3cret@127.0.0.10:" + std::to_string(gone_.port()) + "/Streaming/101\n");
}

TEST_F(Reconcile, TheTimeLimitStopsTheVisits) {
  // Groups are visited in address order: the one at the lower port first.
  testing::ClosedPort second;
  const bool firstIsGone = std::to_string(gone_.port()) < std::to_string(second.port());
  const int firstPort = firstIsGone ? gone_.port() : second.port(), secondPort = firstIsGone ? second.port() : gone_.port();
  save("a", "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(firstPort) + "/a");
  save("b", "rtsp://bob:other@127.0.0.1:" + std::to_string(secondPort) + "/b");
  auto [ctx, stop] = tasks::Context().withCancel();
  // The limit runs out while the second group tries its first candidate.
  ScriptedRtsp first([inner = camera(Peer::Digest), stop = stop](const RtspRequest& q) mutable {
    if (q.text.find("/b RTSP/1.0") != std::string::npos) stop.request_stop();
    return inner(q);
  }, "127.0.0.12");
  ScriptedRtsp secondPeer(camera(Peer::Digest, "other"), "127.0.0.13");
  const Result r = run({at(first), at(secondPeer)}, ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Checked offline cameras; updated 1 source(s).");
  ASSERT_EQ(r.reconciled.size(), 1u);
  EXPECT_EQ(r.reconciled[0].newAddress, "127.0.0.12");
  EXPECT_TRUE(secondPeer.requests().empty());
  EXPECT_EQ(saved("b"), "rtsp://bob:other@127.0.0.1:" + std::to_string(secondPort) + "/b\n");

  // A limit already gone visits nothing.
  save("a", oldUrl("/a"));
  ScriptedRtsp peer(camera(Peer::Digest), "127.0.0.14");
  const Result none = run({at(peer)}, tasks::Context().withTimeout(0s));
  EXPECT_EQ(none.message, "Checked offline cameras; updated 0 source(s).");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Reconcile, RewritesThatCannotHappenAreSkipped) {
  struct Case {
    const char* label;
    bool ownerChanges;  // the owner changes the camera while the candidate proves itself
    bool holdLock;
    std::string systemctl;
    std::string after;  // the file afterwards; "" = the new address
  };
  const std::string changed = "rtsp://admin:new@127.0.0.1:1/changed";
  for (const Case& c : {
           Case{"the owner changed the camera meanwhile", true, false, "exit 0", changed + "\n"},
           Case{"the camera configuration lock is busy", false, true, "exit 0", oldUrl() + "\n"},
           Case{"the recorder did not restart (saved, not counted)", false, false, "exit 1", ""},
       }) {
    SCOPED_TRACE(c.label);
    save("front", oldUrl());
    systemctl_.setBody(c.systemctl);
    ScriptedRtsp peer([&, inner = camera(Peer::Digest)](const RtspRequest& q) {
      if (!q.authorization.empty() && c.ownerChanges) save("front", changed);
      return inner(q);
    }, "127.0.0.15");
    vorn::Result<files::FileLock> held = files::FileLock();
    if (c.holdLock) held = files::TryLock(root_.path(paths::CameraConfigLock));
    ASSERT_TRUE(held);
    const Result r = run({at(peer)});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Checked offline cameras; updated 0 source(s).");
    EXPECT_TRUE(r.reconciled.empty());
    EXPECT_EQ(saved("front"),
              c.after.empty() ? "rtsp://admin:s3cret@127.0.0.15:" + std::to_string(peer.port()) + "/Streaming/101\n"
                              : c.after);
  }
}

TEST_F(Reconcile, AnswersWithoutCameras) {
  EXPECT_EQ(run({{"127.0.0.2", 0}}).message, "No saved cameras to check.");
  EXPECT_TRUE(run({{"127.0.0.2", 0}}).ok);
  save("open", "rtsp://127.0.0.1:554/open");
  save("named", "rtsp://admin:pw@camera.invalid/named");
  save("http", "http://admin:pw@127.0.0.1:" + std::to_string(gone_.port()) + "/x");
  Result r = run({{"127.0.0.2", 0}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "No cameras with saved logins require IP recovery.");

  std::filesystem::remove_all(root_.path(paths::CamerasDir));
  root_.write(paths::CamerasDir, "not a folder");
  r = run({{"127.0.0.2", 0}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Camera directory is unavailable.");
}

TEST(ReconcileCandidates, OnlyPrivateIPv4WithAPortInRange) {
  auto valid = [](const std::string& candidates) {
    auto r = decodeRequest(R"({"reconcileCameras":{"candidates":)" + candidates + "}}");
    return r && r->Valid();
  };
  std::string many = "[";
  for (int i = 0; i < 64; ++i) many += std::string(i ? "," : "") + R"({"address":"192.168.1.)" + std::to_string(i + 1) + "\"}";
  EXPECT_TRUE(valid(many + "]"));
  EXPECT_FALSE(valid(many + R"(,{"address":"192.168.2.1"}])"));
  struct Case {
    std::string candidates;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"address":"10.0.0.5"}])", true},
           {R"([{"address":"172.31.255.1","rtspPort":8554},{"address":"192.168.0.9","rtspPort":65535}])", true},
           {R"([])", false},
           {R"([{"address":"172.32.0.1"}])", false},
           {R"([{"address":"8.8.8.8"}])", false},
           {R"([{"address":"127.0.0.1"}])", false},
           {R"([{"address":"169.254.1.1"}])", false},
           {R"([{"address":"fd00::1"}])", false},
           {R"([{"address":"::ffff:10.0.0.5"}])", false},
           {R"([{"address":"10.0.0.05"}])", false},
           {R"([{"address":"10.0.0.5:554"}])", false},
           {R"([{"address":"10.0.0.5","rtspPort":70000}])", false},
           {R"([{"address":"10.0.0.5","rtspPort":-1}])", false},
           {R"([{"address":"10.0.0.5","formerAddress":"10.0.0.4"}])", true},
           {R"([{"address":"10.0.0.5","formerAddress":"8.8.8.8"}])", false},
           {R"([{"address":"10.0.0.5","formerAddress":"10.0.0.4:554"}])", false},
       }) {
    EXPECT_EQ(valid(c.candidates), c.valid) << c.candidates;
  }
  EXPECT_FALSE(valid("null"));
}

}  // namespace
}  // namespace vorn::storageadmin
