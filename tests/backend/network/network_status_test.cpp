/*
 * Checks how network state is gathered and reported, first through the plain functions and then
 * through the HTTP handlers. The function tests pass in made-up interface lists, sysfs files and
 * nmcli output and compare the parsed results. The route tests use a fixture whose probe replaces
 * the host's interfaces and preferred address, while a shell script stands at nmcli's path, so the
 * answers do not depend on the machine. The script and the probe's settings are prepared before
 * the server starts; the script may be swapped between requests. The last test alone reads the
 * real host and so checks just what holds anywhere.
 */
#include "http/client_test_server.hpp"  // first: it settles how Asio is compiled

#include "backend/network/network_status.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using vorn::testing::FakeProgram;
using vorn::testing::TempRoot;

// Always sets an address list, even an empty one. An interface whose addresses could not be read
// has no list at all, so that case is built directly in the test that needs it.
NetInterface iface(std::string name, bool up, std::vector<std::string> addrs, bool loopback = false) {
  return NetInterface{std::move(name), up, loopback, std::move(addrs)};
}

TEST(NetworkStatus, LocalAddressRule) {
  struct Case {
    const char* addr;
    bool lan;
  } cases[] = {{"10.1.2.3", true},    {"172.16.0.1", true},  {"172.32.0.1", false}, {"192.168.1.20", true},
               {"169.254.3.4", true}, {"fd00::1", true},     {"fe80::1", true},     {"8.8.8.8", false},
               {"127.0.0.1", false},  {"2001:db8::1", false}, {"::ffff:192.168.1.2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ip::ParseAddress(c.addr);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(isLAN(*a), c.lan);
  }
}

TEST(NetworkStatus, InterfacesAndAdaptersFromTheListAndSysfs) {
  TempRoot root;
  // eth0 is a wired card; wlan0 a radio that lost its link; br0 a bridge; dummy0 is down.
  root.write("/sys/class/net/eth0/type", "1\n");
  // The device entry is what sets a physical card apart: br0 has the same type value but no
  // device, and comes out as a plain "network". A phy80211 entry marks a radio.
  root.write("/sys/class/net/eth0/device/vendor", "x");
  root.write("/sys/class/net/eth0/carrier", "1\n");
  root.write("/sys/class/net/wlan0/type", "1\n");
  root.write("/sys/class/net/wlan0/phy80211/name", "phy0");
  root.write("/sys/class/net/wlan0/carrier", "0\n");
  root.write("/sys/class/net/br0/type", "1\n");
  root.write("/sys/class/net/pub0/type", "1\n");
  root.write("/sys/class/net/pub0/device/x", "");
  root.write("/sys/class/net/dummy0/carrier", "1\n");
  std::vector<NetInterface> list = {
      iface("lo", true, {"127.0.0.1/8", "::1/128"}, true),
      iface("wlan0", true, {"192.168.5.9/24"}),
      iface("eth0", true, {"fe80::1/64", "192.168.1.20/24", "8.8.8.8/32", "garbage"}),
      iface("br0", true, {"10.0.0.1/8"}),
      iface("pub0", true, {"2001:db8::5/64"}),
      iface("dummy0", false, {"10.9.9.9/8"}),
      NetInterface{"gone0", true, false, std::nullopt},
  };
  auto lan = lanAddresses(list);
  // lo is loopback, pub0 has only a public address, dummy0 is down and gone0 has no readable list,
  // which leaves three. wlan0 stays in although its carrier is 0, because this function gets no
  // sysfs path.
  ASSERT_EQ(lan.size(), 3u);
  EXPECT_EQ(lan[0].name, "br0");
  EXPECT_EQ(lan[1].name, "eth0");
  // The public address and the unparsable text are dropped, and the rest is sorted as text, which
  // puts "192" before "fe80".
  EXPECT_EQ(lan[1].addresses, (std::vector<std::string>{"192.168.1.20/24", "fe80::1/64"}));
  EXPECT_EQ(lan[2].name, "wlan0");

  // Down comes before the carrier: dummy0 has carrier 1 and is still "down". A carrier of 0 comes
  // before the addresses, so wlan0 is "no-link" while keeping its address. pub0 has no carrier
  // file, which does not count as a lost link, and its public address does not count either, hence
  // "no-address".
  auto adapters = networkAdapters(list, lan, root.path(paths::SysClassNet));
  struct Want {
    const char* name;
    const char* kind;
    const char* state;
  } want[] = {{"br0", "network", "connected"},  {"dummy0", "network", "down"}, {"eth0", "ethernet", "connected"},
              {"gone0", "network", "no-address"}, {"pub0", "ethernet", "no-address"}, {"wlan0", "wifi", "no-link"}};
  ASSERT_EQ(adapters.size(), std::size(want));
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(adapters[i].name, want[i].name);
    EXPECT_EQ(adapters[i].kind, want[i].kind);
    EXPECT_EQ(adapters[i].state, want[i].state);
  }
  EXPECT_EQ(adapters[5].addresses, (std::vector<std::string>{"192.168.5.9/24"}));
  EXPECT_TRUE(adapters[4].addresses.empty());
  // Without a sysfs root nothing is looked up.
  auto plain = networkAdapters(list, lan, "");
  // The same list without sysfs: eth0 loses its "ethernet" kind, and wlan0 turns "connected"
  // because its carrier is no longer read.
  EXPECT_EQ(plain[2].kind, "network");
  EXPECT_EQ(plain[5].state, "connected");
}

TEST(NetworkStatus, TerseLinesSplitWithEscapes) {
  // A backslash makes the next character literal, so an escaped colon stays inside its field. A
  // trailing colon yields an empty last field, an empty line yields one empty field, and a lone
  // backslash at the end is dropped.
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"a", {"a"}},
      {"", {""}},
      {"a:b:", {"a", "b", ""}},
      {R"(*:My\:Net:80)", {"*", "My:Net", "80"}},
      {R"(x:back\\slash)", {"x", "back\\slash"}},
      {"end\\", {"end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitNmcliEscaped(c.line), c.fields);
  }
}

TEST(NetworkStatus, WiFiScanDeduplicatesAndSorts) {
  // The fields are the in-use mark, name, signal, security and channel. Lines with an empty name,
  // the name "--" or too few fields are skipped. A signal that is no number becomes 0, the
  // security "--" becomes "Open" and the channel "--" becomes empty.
  const std::string out =
      " :Cafe:40:WPA2:1\r\n"
      " :Cafe:70:WPA2:6\n"
      "*:Home:30:WPA2 WPA3:11\n"
      " :Home:90:WPA2:1\n"
      " :--:99:WPA2:3\n"
      " ::99:WPA2:3\n"
      " :Open\\:Net:bad:--\n"
      " :Short:50\n"
      "\n"
      " :Alpha:70:--:2\n";
  auto nets = parseWiFiScan(out);
  // For a repeated name the network in use wins, so Home keeps signal 30 over 90; otherwise the
  // stronger one does, so Cafe keeps 70 and its channel 6. The one in use comes first, then
  // falling signal, and the tie at 70 is settled by name.
  std::vector<wifiNetwork> want = {{"Home", 30, "WPA2 WPA3", "11", true},
                                   {"Alpha", 70, "Open", "2", false},
                                   {"Cafe", 70, "WPA2", "6", false},
                                   {"Open:Net", 0, "Open", "", false}};
  EXPECT_EQ(nets, want);
}

// The handlers on a loopback server, with nmcli a script at its path under the seam.
struct NetworkFixture {
  TempRoot root;
  platform::System sys = root.system();
  // Until a test sets another body, nmcli fails on each call.
  FakeProgram nmcli{root, paths::Nmcli, "exit 1"};
  NetworkProbe probe;
  std::unique_ptr<http::Server> server;
  std::string host;
  std::vector<NetInterface> list;

  NetworkFixture() {
    probe.sys = &sys;
    // Reads the fixture's list at the time of the call, so the list can change after start. The
    // lambda holds this, so the fixture must stay where it was built.
    probe.interfaces = [this]() -> Result<std::vector<NetInterface>> { return list; };
    probe.preferredAddress = [] { return std::string("192.168.1.20"); };
    probe.connectivityURL = "https://127.0.0.1:9/unused";
    root.write("/sys/class/net/eth0/type", "1\n");
    root.write("/sys/class/net/eth0/device/x", "");
    root.write("/sys/class/net/wlan0/phy80211/x", "");
    list = {iface("lo", true, {"127.0.0.1/8"}, true), iface("eth0", true, {"192.168.1.20/24"}),
            iface("wlan0", true, {"192.168.7.3/24"})};
  }
  ~NetworkFixture() {
    // A test may end before start has made a server.
    if (server) server->shutdown();
  }
  // Builds the handlers from the probe, so changes to the probe belong before this call. One path
  // goes to the scan handler and all others go to the network handler, which lets a test also try
  // "/network".
  void start(bool preview = false) {
    auto network = networkHandler(preview, {}, probe);
    auto scan = wifiScanHandler(preview, probe);
    server = std::make_unique<http::Server>([network, scan](http::ResponseWriter& w, http::Request& r) {
      if (r.path() == "/api/network/wifi/scan") scan(w, r);
      else network(w, r);
    });
    auto a = server->listen("127.0.0.1:0");
    ASSERT_TRUE(a.ok());
    host = *a;
  }
  http::ClientResponse get(const std::string& path) {
    // The 30 seconds are well above the 3 second nmcli deadline, so a slow answer is still
    // received and can be examined.
    auto a = http::Client(http::ClientOptions{.timeout = std::chrono::seconds(30)})
                 .get(tasks::Context(), "http://" + host + path);
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? *a : http::ClientResponse{};
  }
};

// A script that answers by its argument list.
std::string nmcliScript(std::string method, std::string connectivity, std::string extra = "") {
  // "$*" joins the arguments with spaces, so a branch matches just the exact command line and
  // anything else exits 1. That makes the script check the handler's calls as well as answer them.
  // The extra text has to stand before the catch-all branch to take effect.
  return "case \"$*\" in\n"
         "  '-t -f UUID,DEVICE connection show --active') printf 'aaaa-1:wlan0\\n11111111-2222-3333-4444-555555555555:eth0\\n' ;;\n"
         "  '-g ipv4.method connection show uuid 11111111-2222-3333-4444-555555555555') echo " + method + " ;;\n"
         "  '-t --escape no -f IP4.ADDRESS,IP4.GATEWAY,IP4.DNS device show eth0') "
         "printf 'IP4.ADDRESS[1]:192.168.1.20/24\\nIP4.ADDRESS[2]:192.168.1.21/24\\nIP4.GATEWAY:192.168.1.1\\nIP4.DNS[1]:192.168.1.1\\nIP4.DNS[2]:9.9.9.9\\nnocolon\\nIP4.ROUTE:--\\n' ;;\n"
         "  'networking connectivity') echo " + connectivity + " ;;\n" + extra +
         "  *) exit 1 ;;\n"
         "esac\n";
}

TEST(NetworkRoute, HeaderSummaryFromNmcli) {
  NetworkFixture f;
  f.nmcli.setBody(nmcliScript("manual", "full"));
  f.start();
  auto a = f.get("/api/network?summary=header");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.body,
            R"({"interfaces":[{"name":"eth0","addresses":["192.168.1.20/24"]},{"name":"wlan0","addresses":["192.168.7.3/24"]}],)"
            R"("adapters":[{"name":"eth0","kind":"ethernet","state":"connected","addresses":["192.168.1.20/24"]},)"
            R"({"name":"wlan0","kind":"wifi","state":"connected","addresses":["192.168.7.3/24"]}],)"
            R"("internet":"online","ip":"192.168.1.20","ipMode":"static","ipv4":{"interface":"eth0",)"
            R"("profile":"11111111-2222-3333-4444-555555555555","mode":"static","address":"192.168.1.20/24",)"
            R"("gateway":"192.168.1.1","dns":["192.168.1.1","9.9.9.9"]})"
            "}\n");
  for (const auto& call : f.nmcli.calls()) EXPECT_NE(call.size(), 0u);

  // Without the query, and on another path, nothing of the summary is read.
  auto plain = f.get("/api/network");
  EXPECT_EQ(plain.body.find("\"internet\""), std::string::npos);
  auto phone = f.get("/network?summary=header");
  EXPECT_EQ(phone.body.find("\"ip\""), std::string::npos);
}

TEST(NetworkRoute, ModesAndConnectivityStates) {
  // Both "limited" and "none" count as offline, while a captive portal gets its own state. With
  // the method "disabled" the whole ipv4 block is left out, but the connectivity is still
  // reported.
  struct Case {
    const char* method;
    const char* connectivity;
    const char* internet;
    const char* ipMode;  // "" when left out
  } cases[] = {
      {"auto", "limited", "offline", "dynamic"},
      {"auto", "none", "offline", "dynamic"},
      {"auto", "portal", "sign-in", "dynamic"},
      {"disabled", "full", "online", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.connectivity);
    NetworkFixture f;
    f.nmcli.setBody(nmcliScript(c.method, c.connectivity));
    f.start();
    auto body = f.get("/api/network?summary=header").body;
    EXPECT_NE(body.find(std::string("\"internet\":\"") + c.internet + "\""), std::string::npos) << body;
    if (*c.ipMode) {
      EXPECT_NE(body.find(std::string("\"ipMode\":\"") + c.ipMode + "\""), std::string::npos) << body;
    } else {
      EXPECT_EQ(body.find("\"ipv4\""), std::string::npos) << body;
    }
  }
}

TEST(NetworkRoute, UnknownConnectivityAsksTheCheckEndpoint) {
  using namespace vorn::testing;
  const auto& certs = TestCertificates::get();
  struct Case {
    // Only 204 counts as online. A 200 does not, since a login page could answer that way too.
    int status;
    const char* internet;
  } cases[] = {{204, "online"}, {200, "offline"}, {302, "offline"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Declared before the fixture, so it is still listening while the dashboard server shuts down.
    // It speaks TLS, which is why the probe below is given the test CA file.
    LoopbackServer check(tlsHttp(serverTls(certs.serverCert, certs.serverKey), [&](const HttpRequest&) {
      auto res = makeResponse(c.status);
      // The target is this same server, so a followed redirect would come back here.
      if (c.status == 302) res.set("Location", "/generate_204");
      return res;
    }));
    NetworkFixture f;
    f.nmcli.setBody(nmcliScript("auto", "unknown"));
    f.probe.connectivityURL = check.url("https", "/generate_204");
    f.probe.caFile = certs.caFile;
    f.start();
    auto body = f.get("/api/network?summary=header").body;
    EXPECT_NE(body.find(std::string("\"internet\":\"") + c.internet + "\""), std::string::npos) << body;
    // A redirect is never followed.
    EXPECT_EQ(check.connections(), 1);
  }
}

TEST(NetworkRoute, HungNmcliEndsAtTheDeadlineKeepingWhatWasRead) {
  NetworkFixture f;
  // The active list answers; the method query hangs until the 3 s deadline ends it.
  f.nmcli.setBody(nmcliScript("auto", "full").replace(
      nmcliScript("auto", "full").find("echo auto"), 9, "exec sleep 30"));
  // In the script set above, the nine characters "echo auto" are replaced by "exec sleep 30". With
  // exec the shell itself becomes the sleep, so ending that one process leaves no child behind.
  f.start();
  auto a = f.get("/api/network?summary=header");
  EXPECT_EQ(a.status, 200);
  // The address comes from the probe and not from nmcli, so it survives the timeout. The ipv4
  // block needs the method that never arrived and is left out whole.
  EXPECT_NE(a.body.find("\"ip\":\"192.168.1.20\""), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("\"ipv4\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"internet\":\"offline\""), std::string::npos) << a.body;
}

TEST(NetworkRoute, UnreadableInterfaceListIs503) {
  NetworkFixture f;
  // The cause given here does not reach the client, which gets a fixed message with the 503.
  f.probe.interfaces = []() -> Result<std::vector<NetInterface>> { return Error("no netlink"); };
  f.start();
  auto a = f.get("/api/network");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"error\":\"Unable to read network interfaces.\"}\n");
}

TEST(NetworkRoute, WiFiScanAndItsFailure) {
  NetworkFixture f;
  // The script also insists on LC_ALL=C, which keeps nmcli's output untranslated. The escaping
  // passes through several layers: the shell's printf receives two backslashes before the colon
  // and prints one, and the parser then reads the escaped colon as part of the name "Cafe:1".
  f.nmcli.setBody(
      "[ \"$*\" = '-t -f IN-USE,SSID,SIGNAL,SECURITY,CHAN dev wifi list' ] || exit 1\n"
      "[ \"$LC_ALL\" = C ] || exit 1\n"
      "printf '*:Home:80:WPA2:6\\n :Cafe\\\\:1:40:--:1\\n'\n");
  f.start();
  EXPECT_EQ(f.get("/api/network/wifi/scan").body,
            R"({"networks":[{"ssid":"Home","signal":80,"security":"WPA2","channel":"6","inUse":true},)"
            R"({"ssid":"Cafe:1","signal":40,"security":"Open","channel":"1"}]})"
            "\n");
  // Replaces the script while the server runs. A failed scan still carries an empty networks
  // array, so a client can read that field in both cases.
  f.nmcli.setBody("exit 4");
  EXPECT_EQ(f.get("/api/network/wifi/scan").body,
            "{\"error\":\"Wi-Fi scan unavailable on this adapter.\",\"networks\":[]}\n");
}

TEST(NetworkRoute, PreviewAnswersTheSamples) {
  NetworkFixture f;
  f.start(true);
  auto a = f.get("/api/network?anything=1");
  EXPECT_EQ(a.body,
            R"({"interfaces":[{"name":"enp2s0","addresses":["192.168.1.20/24"]}],"adapters":[{"name":"enp2s0",)"
            R"("kind":"ethernet","state":"connected","addresses":["192.168.1.20/24"]},{"name":"wlp3s0","kind":"wifi",)"
            R"("state":"no-link","addresses":[]}],"pairingEndpoint":"https://192.168.1.20:8788","preview":true,)"
            R"("internet":"online","ip":"192.168.1.20","ipMode":"dynamic","ipv4":{"interface":"enp2s0","profile":"",)"
            R"("mode":"dynamic","address":"192.168.1.20/24","gateway":"192.168.1.1","dns":["192.168.1.1"]}})"
            "\n");
  auto scan = f.get("/api/network/wifi/scan").body;
  EXPECT_NE(scan.find("\"preview\":true"), std::string::npos);
  EXPECT_NE(scan.find("\"ssid\":\"Office-5G\",\"signal\":54"), std::string::npos);
  // Sample answers must not depend on the host, so nmcli may not be run even once. The fixture's
  // own interfaces are absent from the body as well.
  EXPECT_TRUE(f.nmcli.calls().empty());
}

// The host's interfaces are unknown, so this asserts only that loopback is filtered out and that
// the preferred address is either empty or parses. A machine without a network passes too.
TEST(NetworkStatus, RealInterfaceListHasNoLoopbackEntry) {
  auto list = ReadNetInterfaces();
  ASSERT_TRUE(list.ok());
  auto lan = lanAddresses(*list);
  for (const auto& l : lan) EXPECT_NE(l.name, "lo");
  for (const auto& a : networkAdapters(*list, lan, "")) EXPECT_NE(a.name, "lo");
  // Whatever the host has, the answer is an address or nothing.
  auto pref = PreferredLANAddress();
  if (!pref.empty()) EXPECT_TRUE(ip::ParseAddress(pref).ok());
}

}  // namespace
}  // namespace vorn::backend
