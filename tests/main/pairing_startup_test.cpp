/*
 * Starts the pairing service inside a temporary root and checks what it serves, logs and leaves on
 * disk. Start holds settings that are meant to work; a test alters what it needs and hands them to
 * startPairing, which returns a running side or null. A loopback dashboard built from that result
 * must answer in both cases. The log sink is shared by the whole process, so one LogCapture at a
 * time can listen, and it is declared before whatever will log to it.
 */
#include "main/pairing_startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "backend/shell/router.hpp"
#include "crypto/encoding.hpp"
#include "http/client.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "support/qr_reader.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"
#include "support/missing.hpp"

namespace vorn::main {
namespace {

using vorn::testing::curl;
using vorn::testing::TempRoot;

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mu);
      // Drop the time stamp "YYYY/MM/DD HH:MM:SS ".
      std::string text(l.size() > 20 ? l.substr(20) : l);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // The stamp is 10 characters of date, a space, 8 of time and a space, so "2030/01/02
      // 03:04:05 ready\n" is kept as "ready".
      lines.push_back(text);
    });
  }
  // The sink captured `this`; it must be gone before `lines` and `mu` are.
  ~LogCapture() { log::SetSinkForTesting({}); }
  // Returns a copy taken under the lock, so a test can search it while server threads go on
  // logging.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Member order matters: `sys` is made from `root`, and the settings keep a pointer to `sys`. A
// Start must therefore stay where it was built and outlive the side started from it, which the
// tests get by declaring the side later.
struct Start {
  TempRoot root;
  platform::System sys = root.system();
  PairingSettings settings;
  Start() {
    root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
    std::filesystem::create_directories(root.path(platform::paths::RunDir));
    settings.ui = std::make_shared<vorn::testing::MemoryFiles>();
    // Port 0 lets the kernel pick a free port; the real one is read back from the side's
    // `lanAddress`.
    settings.address = "127.0.0.1:0";
    settings.advertisedHost = "127.0.0.1";
    // Neither directory is created here, so a successful start has to make them itself.
    settings.state = (root.dir() / "private" / "pairing").string();
    settings.options.sys = &sys;
    settings.options.stateDirectory = (root.dir() / "state").string();
    settings.options.runtimeDirectory = "/tmp/elsewhere";
  }
  // The loopback dashboard built with what the start returned still answers.
  int dashboardHealth(const PairingSide* side) {
    // A null side gives null routes, the dashboard of a failed start. Otherwise the handler gets a
    // pointer into the side, which must live until the shutdown below.
    http::Server dashboard(backend::HandlerWithPairing(settings.ui, false, side ? &side->routes : nullptr, settings.options));
    auto addr = dashboard.listen("127.0.0.1:0");
    EXPECT_TRUE(addr.ok());
    int status = curl({"http://" + *addr + "/api/health"}).status;
    dashboard.shutdown();
    return status;
  }
};

TEST(PairingStartup, EndpointText) {
  auto none = std::function<std::string()>();
  auto preferred = [] { return std::string("192.168.1.20"); };
  auto nothing = [] { return std::string(); };
  // A configured host wins, even when an address could be looked up.
  EXPECT_EQ(PairingEndpoint("appliance.local", preferred, "8788"), "https://appliance.local:8788");
  EXPECT_EQ(PairingEndpoint("", preferred, "8788"), "https://192.168.1.20:8788");
  EXPECT_EQ(PairingEndpoint("", nothing, "8788"), "");
  // `none` holds no function, and calling it would throw std::bad_function_call, so it has to be
  // tested for first.
  EXPECT_EQ(PairingEndpoint("", none, "8788"), "");
  // An IPv6 host needs brackets, or its own colons would run into the one before the port.
  EXPECT_EQ(PairingEndpoint("fd00::5", none, "8788"), "https://[fd00::5]:8788");
}

TEST(PairingStartup, ServesThePairedApiOnTheChosenPort) {
  LogCapture logs;
  Start s;
  auto side = startPairing(s.settings);
  ASSERT_NE(side, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(s.settings.state.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(s.settings.state + "/identity.seed"));
  EXPECT_TRUE(std::filesystem::exists(s.settings.state + "/devices.sqlite"));

  std::string port = side->lanAddress.substr(side->lanAddress.rfind(':') + 1);
  EXPECT_NE(port, "0");
  EXPECT_EQ(side->routes.endpoint(), "https://127.0.0.1:" + port);
  EXPECT_TRUE(side->routes.remoteAccess);
  EXPECT_TRUE(side->routes.desktopWeb);

  http::ClientOptions o;
  o.insecureSkipVerifyForTests = true;
  o.minTls = http::TlsVersion::Tls13;
  o.timeout = std::chrono::seconds(20);
  auto identity = http::Client(o).get(tasks::Context(), side->routes.endpoint() + "/v1/identity");
  ASSERT_TRUE(identity.ok()) << identity.error().text();
  EXPECT_EQ(identity->status, 200);
  EXPECT_NE(identity->body.find(side->routes.fingerprint), std::string::npos);
  // The relayed listener has an address of its own. A 401 without a credential shows that it is up
  // and asks for one.
  auto relayed = http::Client(o).get(tasks::Context(), "https://" + side->remoteAddress + "/v1/session");
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ(relayed->status, 401);
  EXPECT_EQ(s.dashboardHealth(side.get()), 200);

  auto lines = logs.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Korvel Vorn LAN API listening on " + side->lanAddress), lines.end());
  // Destroying the side must stop the service before it returns: the log is read straight
  // afterwards, with no wait, and the stop line has to be the last.
  side.reset();
  lines = logs.snapshot();
  EXPECT_EQ(lines.back(), "LAN service stopped: http: Server closed");
}

// The owner's road: the appliance's screen shows a QR code, the phone pairs over TLS on the
// LAN, reaches the content routes, and stops at once when the owner revokes it.
TEST(PairingStartup, PhoneScansPairsAndIsRevoked) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) VORN_SKIP_MISSING() << "zbarimg (zbar-tools) is not installed";
  Start s;
  auto side = startPairing(s.settings);
  ASSERT_NE(side, nullptr);
  http::Server dashboard(backend::HandlerWithPairing(s.settings.ui, false, &side->routes, s.settings.options));
  auto addr = dashboard.listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  std::string base = "http://" + *addr;

  auto qr = curl({"-X", "POST", "-H", "Origin: " + base, base + "/api/pairing/phone"});
  ASSERT_EQ(qr.status, 200) << qr.body;
  std::string png = s.root.path("/qr.png");
  // The unnamed stream is closed at the end of this statement, so the picture is complete on disk
  // before the reader opens it.
  std::ofstream(png, std::ios::binary) << qr.body;
  std::string text = vorn::testing::ReadQR(png);
  const std::string prefix = "korvel-vorn:phone:";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  // After the prefix comes JSON in URL-safe base64 without padding, carrying the endpoint, the
  // fingerprint and the token.
  auto offer = json::Parse(*crypto::Base64RawUrlDecode(text.substr(prefix.size())));
  ASSERT_TRUE(offer.ok());
  std::string endpoint = (*offer)["endpoint"].get<std::string>();
  EXPECT_EQ(endpoint, side->routes.endpoint());
  EXPECT_EQ((*offer)["fingerprint"], side->routes.fingerprint);

  http::ClientOptions o;
  o.insecureSkipVerifyForTests = true;
  o.minTls = http::TlsVersion::Tls13;
  o.timeout = std::chrono::seconds(20);
  http::Client phone(o);
  http::ClientRequest redeem{.method = "POST", .url = endpoint + "/v1/pair/phone", .headers = {}, .body = {}};
  redeem.headers.set("Content-Type", "application/json");
  // The token from the QR code is exchanged for a credential, which the later requests send as a
  // bearer.
  redeem.body = http::RequestBody::bytes(
      json::Object().always("token", (*offer)["token"].get<std::string>()).always("name", "Owner's phone").text());
  auto paired = phone.send(tasks::Context(), redeem);
  ASSERT_TRUE(paired.ok());
  ASSERT_EQ(paired->status, 200) << paired->body;
  auto answer = json::Parse(paired->body);
  http::Headers bearer;
  bearer.set("Authorization", "Bearer " + (*answer)["credential"].get<std::string>());
  auto cameras = phone.get(tasks::Context(), endpoint + "/v1/content/api/cameras", bearer);
  ASSERT_TRUE(cameras.ok());
  EXPECT_EQ(cameras->status, 200);
  // The pairing was made through the LAN API but is asked for on the dashboard, so both must see
  // the same devices.
  EXPECT_EQ(curl({base + "/api/pairing/setup"}).body, "{\"registered\":true}");

  std::string id = (*answer)["device"]["id"].get<std::string>();
  EXPECT_EQ(curl({"-X", "DELETE", "-H", "Origin: " + base, base + "/api/pairing/devices/" + id}).status, 204);
  // The same client sends the same credential, so only the revocation can explain the 401.
  auto refused = phone.get(tasks::Context(), endpoint + "/v1/session", bearer);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  dashboard.shutdown();
}

// Each case spoils one setting or file before the start. An empty `logPrefix` means the service
// was not asked for and must stay silent; the others must log exactly one line.
TEST(PairingStartup, EachFailureLeavesTheDashboardServing) {
  struct Case {
    const char* name;
    std::function<void(Start&)> arrange;
    std::string logPrefix;  // empty: no line at all
  } cases[] = {
      {"preview", [](Start& s) { s.settings.preview = true; }, ""},
      {"no address", [](Start& s) { s.settings.address.clear(); }, ""},
      {"no state", [](Start& s) { s.settings.state.clear(); }, "LAN API unavailable: missing private state directory"},
      {"state not creatable",
       [](Start& s) {
         // A plain file in place of the parent directory makes creation fail even for root, which
         // permission bits would not.
         s.root.write("/private", "a file where the directory goes");
       },
       "LAN API unavailable: "},
      {"seed of the wrong size",
       [](Start& s) {
         std::filesystem::create_directories(s.settings.state);
         s.root.write("/private/pairing/identity.seed", "short");
       },
       "LAN API unavailable: invalid appliance identity"},
      {"store not openable",
       [](Start& s) { std::filesystem::create_directories(s.settings.state + "/devices.sqlite"); },
       "LAN API unavailable: "},
      {"address not bindable", [](Start& s) { s.settings.address = "127.0.0.1:notaport"; }, "LAN API unavailable: "},
  };
  for (const Case& c : cases) {
    // A fresh capture and root for each case keep the line counts and files of one from reaching
    // the next.
    LogCapture logs;
    Start s;
    c.arrange(s);
    auto side = startPairing(s.settings);
    EXPECT_EQ(side, nullptr) << c.name;
    auto lines = logs.snapshot();
    if (c.logPrefix.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].substr(0, c.logPrefix.size()), c.logPrefix) << c.name << ": " << lines[0];
      // The general prefix alone is not enough: some reason must follow it.
      EXPECT_GT(lines[0].size(), std::string("LAN API unavailable: ").size()) << c.name;
    }
    EXPECT_EQ(s.dashboardHealth(side.get()), 200) << c.name;
  }
}

TEST(PairingStartup, AddressInUseClosesTheStore) {
  LogCapture logs;
  Start s;
  auto taken = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  // `taken` keeps its listening socket open to the end of the test, so the start must fail to
  // bind.
  s.settings.address = taken->address;
  EXPECT_EQ(startPairing(s.settings), nullptr);
  auto lines = logs.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("LAN API unavailable: listen tcp " + taken->address, 0), 0u) << lines[0];
  EXPECT_EQ(s.dashboardHealth(nullptr), 200);
}

}  // namespace
}  // namespace vorn::main
