/*
 * Drives the camera management route against a scripted ONVIF responder on loopback, and checks
 * both the JSON given to the caller and the SOAP operations that reach the device. A test fills
 * the table of canned answers, runs a scan so the cache knows the device, then posts requests; the
 * handler finds the device in that cache and talks to the responder over a real connection. The
 * responder's request log keeps growing for the life of a device object, so tests compare against
 * an earlier count or look at the last entry. A set of change marks is shared by the posts of one
 * device object, which lets one test hold a change open while others are tried. The last test
 * checks the IPv4 address filter by itself.
 */
#include "backend/cameras/camera_management.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/core/local_admin.hpp"
#include "discovery/onvif_client.hpp"
#include "http/request.hpp"
#include "platform/paths.hpp"
#include "support/onvif_standin.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using testing::OnvifAnswer;
using testing::OnvifRequest;
using testing::OnvifStandin;

// The scan reports this id and requests use it by default, so the two must stay the same or posts
// end in 404.
const std::string DeviceID(64, 'b');
// A fragment of a JSON object without braces, so that further fields can be appended after a
// comma.
constexpr const char* Login = R"("username":"admin","password":"onvif-pass")";

// A file that cannot be opened yields an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scanned ONVIF device at 127.0.0.1 played by the scripted responder: each action has a
// canned answer, anything else gets a fault.
struct Device {
  // Keyed by the ONVIF action name. The responder reads this map without taking the mutex, so
  // tests change it only while no request is running.
  std::map<std::string, OnvifAnswer> answers;
  // While set, SystemReboot waits until released.
  std::mutex mu;
  // Wakes a responder that is parked in SystemReboot; paired with the mutex above and the flag
  // below.
  std::condition_variable cv;
  // Guarded by the mutex once a request may be running. Setting it before the posting thread
  // starts needs no lock, because starting the thread orders the write before anything the thread
  // does.
  bool holdReboot = false;
  // Decides whether the scan also reports a secure service address, which the password change
  // depends on.
  bool https = false;
  // Read when the scan runs, not at construction, so it has to be set before scan() to have an
  // effect.
  bool noService = false;
  // Declared before the system object, which is built from it; members are initialised in
  // declaration order.
  testing::TempRoot root;
  platform::System sys = root.system();

  // Comes after the answers, mutex and condition variable that its callback uses, so it is built
  // after them and destroyed before them. It also precedes the cache, whose callback asks it for
  // its URLs.
  OnvifStandin standin;
  discovery::NearbyCache cache;
  CameraMutations mutations;  // the services' set, for this test alone

  // With tls set, the responder serves HTTPS, the scan reports the secure address and the trust
  // store holds the responder's CA. Without it the device is reachable over plain HTTP only.
  explicit Device(bool tls = false)
      : https(tls),
        standin({.tls = tls},
                [this](const OnvifRequest& r) {
                  // Only the reboot can be held back. The lock lives inside this block, so it is
                  // released before the answer is looked up and other actions never wait on it.
                  if (r.action == "SystemReboot") {
                    std::unique_lock lock(mu);
                    // The predicate makes this pass straight through when nothing is held, and
                    // guards against spurious wakeups.
                    cv.wait(lock, [&] { return !holdReboot; });
                  }
                  // An action without an entry gets a fault, so erasing an entry is how a test
                  // makes a device stop supporting something.
                  auto it = answers.find(r.action);
                  return it != answers.end() ? it->second : OnvifStandin::fault("ter:ActionNotSupported");
                }),
        cache([this](const tasks::Context&) -> Result<std::vector<discovery::Camera>> {
          // Stands in for network discovery: each scan finds exactly one device. The addresses are
          // taken from the responder at scan time, since only the running responder knows them.
          discovery::Camera c;
          c.Name = "ONVIF camera";
          c.Address = "127.0.0.1";
          // An empty service address models a device that was found but advertised no ONVIF
          // service; posts to it must get 404.
          c.Service = noService ? "" : standin.url("/onvif/device_service");
          if (https) c.SecureService = standin.secureUrl("/onvif/device_service");
          c.Protocols = {"ONVIF"};
          c.ID = DeviceID;
          return std::vector<discovery::Camera>{c};
        }) {
    // The handler verifies the device's certificate against this file, so without it the HTTPS
    // password change would be refused with 502.
    if (tls) root.write(platform::paths::TrustStore, readFile(standin.caFile()));
  }

  // Must run before the first post, because the handler finds devices through the cache.
  // ASSERT_TRUE needs a function returning void, which is why this returns nothing.
  void scan() { ASSERT_TRUE(cache.scanNearby(tasks::Context())); }
  // Lets a held reboot finish. The flag changes under the mutex so that a waiter cannot miss the
  // change between testing it and going to sleep.
  void release() {
    std::lock_guard lock(mu);
    holdReboot = false;
    cv.notify_all();
  }

  // The defaults describe a request that is let through: JSON from a loopback peer whose origin
  // matches the host. A test overrides just the field it wants to be refused for.
  struct Call {
    std::string body;
    std::string contentType = "application/json";
    // Scheme, host and port all count: changing only the port to 9999, or only the scheme to
    // https, is refused with 403.
    std::string origin = "http://127.0.0.1:8787";
    std::string remote = "127.0.0.1:50123";
    std::string id = DeviceID;
    std::string query;  // e.g. "?address=..."
  };
  // Calls the handler directly with a request built by hand, and returns what it wrote. A new
  // handler is made for each post, so the state that carries over is in the system files, the
  // cache and the marks.
  testing::RecordingWriter post(const Call& c) {
    http::Request r("POST", "/api/cameras/devices/" + c.id + "/manage" + c.query);
    r.headers().set("Host", "127.0.0.1:8787");
    r.setHost("127.0.0.1:8787");
    // An empty origin leaves the header out altogether, which is how the case with no origin is
    // made.
    if (!c.origin.empty()) r.headers().set("Origin", c.origin);
    r.headers().set("Content-Type", c.contentType);
    r.setRemoteAddr(c.remote);
    r.setBody(c.body);
    // No router runs here to fill in the path value, so it is set by hand from the same id as the
    // URL.
    r.setPathValue("id", c.id);
    testing::RecordingWriter w;
    // Behind its row's rule, as the router serves it.
    GuardedRoute(CameraManagementRows().front().access, cameraManagement(sys, cache, mutations))(w, r);
    return w;
  }
  // Body is the first member of Call, so this fills it and leaves the rest at their defaults.
  testing::RecordingWriter post(std::string body) { return post(Call{std::move(body)}); }
};

// Adds the login and the braces: the field "action":"info" becomes an object with username,
// password and action, in that order.
std::string body(std::string_view fields) { return "{" + std::string(Login) + "," + std::string(fields) + "}"; }
// The text is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string msg(std::string_view text) { return R"({"message":")" + std::string(text) + R"("})"; }

// Refusals must be decided before anything goes to the device. Each case is checked for status,
// exact text and headers, and at the end the responder's log must still be empty.
TEST(CameraManagement, RefusedRequestsSendNothingToTheDevice) {
  const std::string notLocal = msg("Open Cameras on the local Vorn appliance.");
  // One answer covers everything that goes wrong before the action is looked at: content type,
  // body size, JSON shape, unknown keys, and blank, overlong or control characters in the login.
  const std::string badLogin = msg("Enter the device username and password.");
  // The number of servers is checked even for automatic DNS, so dhcp with five entries is refused.
  // What the entries say is checked only for static mode: dhcp with the entry "bad" is accepted in
  // a later test.
  const std::string dnsText = msg("Choose automatic DNS or enter up to three IPv4 DNS servers.");
  const std::string ipv4Text = msg("Enter a private IPv4 address and a subnet prefix from 1 to 32.");
  const std::string hostText = msg("Choose a usable host address for this subnet.");
  // Well-formed addresses that cannot be a gateway get this text too: link-local, unspecified,
  // broadcast and multicast.
  const std::string gatewayText = msg("Enter and confirm a valid IPv4 gateway.");
  // Covers a new password of seven bytes, one equal to the current password, one with a control
  // character such as a tab, and a missing confirmation.
  const std::string passwordText = msg("Confirm a different password with at least eight characters.");
  const std::string ifaceText = msg("Choose an interface and confirm the IPv4 change.");
  struct Case {
    const char* name;
    Device::Call call;
    int status;
    std::string want;
  };
  const std::string reboot = body(R"("action":"reboot","confirm":true)");
  auto call = [&](std::string b) { return Device::Call{std::move(b)}; };
  // Starts from a reboot request that would be accepted and changes one thing, so a refusal can
  // only come from that change.
  auto with = [&](auto change) {
    Device::Call c{reboot};
    change(c);
    return c;
  };
  // A few cases also show the order of checks. The one with keys in mixed case gets as far as the
  // action "nap", so its login fields were recognised. The last one has an acceptable new password
  // and is stopped only by the missing HTTPS address, hence 409 instead of 400.
  const Case cases[] = {
      {"another origin", with([](auto& c) { c.origin = "http://127.0.0.1:9999"; }), 403, notLocal},
      {"no origin", with([](auto& c) { c.origin = ""; }), 403, notLocal},
      {"https origin", with([](auto& c) { c.origin = "https://127.0.0.1:8787"; }), 403, notLocal},
      {"a LAN peer", with([](auto& c) { c.remote = "192.168.1.40:50000"; }), 403, notLocal},
      {"content type with charset", with([](auto& c) { c.contentType = "application/json; charset=utf-8"; }), 400,
       badLogin},
      {"unknown key", call(body(R"("action":"reboot","confirm":true,"extra":1)")), 400, badLogin},
      {"keys in any case", call(R"({"USERNAME":"admin","PassWord":"onvif-pass","ACTION":"nap"})"), 400,
       msg("Choose a supported camera operation.")},
      {"body over 4096 bytes", call(body(R"("action":"reboot","token":")" + std::string(4096, 'x') + "\"")), 400,
       badLogin},
      {"not JSON", call("action=reboot"), 400, badLogin},
      {"blank user", call(R"({"username":"  ","password":"x","action":"info"})"), 400, badLogin},
      {"control in the password", call(R"({"username":"admin","password":"a\u0007b","action":"info"})"), 400, badLogin},
      {"C1 control in the user", call(R"({"username":"ad\u0085min","password":"x","action":"info"})"), 400, badLogin},
      {"password over 256 bytes",
       call(R"({"username":"admin","password":")" + std::string(257, 'p') + R"(","action":"info"})"), 400, badLogin},
      {"user over 128 bytes", call(R"({"username":")" + std::string(129, 'u') + R"(","password":"x","action":"info"})"),
       400, badLogin},
      {"unknown device", with([](auto& c) { c.id = std::string(64, 'c'); }), 404,
       msg("Scan again and select a device that advertised an ONVIF service.")},
      {"the id was found at another address than the page showed",
       with([](auto& c) { c.query = "?address=127.0.0.2"; }), 404,
       msg("Scan again and select a device that advertised an ONVIF service.")},
      {"unknown action", call(body(R"("action":"Reboot","confirm":true)")), 400,
       msg("Choose a supported camera operation.")},
      {"reboot unconfirmed", call(body(R"("action":"reboot")")), 400, msg("Confirm that you want to reboot this camera.")},
      {"dns unconfirmed", call(body(R"("action":"dns","mode":"dhcp")")), 400, dnsText},
      {"dns dhcp with five", call(body(R"("action":"dns","mode":"dhcp","confirm":true,"dns":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5"])")),
       400, dnsText},
      {"dns static without entries", call(body(R"("action":"dns","mode":"static","confirm":true,"dns":[]})")), 400,
       dnsText},
      {"dns other mode", call(body(R"("action":"dns","mode":"auto","confirm":true})")), 400, dnsText},
      {"dns leading zero", call(body(R"("action":"dns","mode":"static","confirm":true,"dns":["8.8.8.08"]})")), 400,
       msg("Enter valid IPv4 DNS addresses.")},
      {"dns loopback", call(body(R"("action":"dns","mode":"static","confirm":true,"dns":["1.1.1.1","127.0.0.1"]})")),
       400, msg("Enter valid IPv4 DNS addresses.")},
      {"dns IPv6", call(body(R"("action":"dns","mode":"static","confirm":true,"dns":["2001:db8::1"]})")), 400,
       msg("Enter valid IPv4 DNS addresses.")},
      {"ipv4 without token", call(body(R"("action":"ipv4","mode":"dhcp","confirm":true})")), 400, ifaceText},
      {"ipv4 unconfirmed", call(body(R"("action":"ipv4","mode":"dhcp","token":"eth0"})")), 400, ifaceText},
      {"ipv4 other mode", call(body(R"("action":"ipv4","mode":"manual","token":"eth0","confirm":true})")), 400,
       ifaceText},
      {"ipv4 public", call(body(R"("action":"ipv4","mode":"static","token":"eth0","confirm":true,"address":"8.8.8.8","prefix":24})")),
       400, ipv4Text},
      {"ipv4 prefix 0", call(body(R"("action":"ipv4","mode":"static","token":"eth0","confirm":true,"address":"10.1.2.3","prefix":0})")),
       400, ipv4Text},
      {"ipv4 prefix 33", call(body(R"("action":"ipv4","mode":"static","token":"eth0","confirm":true,"address":"10.1.2.3","prefix":33})")),
       400, ipv4Text},
      {"ipv4 network address", call(body(R"("action":"ipv4","mode":"static","token":"eth0","confirm":true,"address":"192.168.1.0","prefix":24})")),
       400, hostText},
      {"ipv4 broadcast address", call(body(R"("action":"ipv4","mode":"static","token":"eth0","confirm":true,"address":"192.168.1.255","prefix":24})")),
       400, hostText},
      {"ipv4 172.32 is public", call(body(R"("action":"ipv4","mode":"static","token":"eth0","confirm":true,"address":"172.32.0.5","prefix":16})")),
       400, ipv4Text},
      {"gateway link-local", call(body(R"("action":"gateway","confirm":true,"address":"169.254.1.1"})")), 400,
       gatewayText},
      {"gateway unspecified", call(body(R"("action":"gateway","confirm":true,"address":"0.0.0.0"})")), 400, gatewayText},
      {"gateway broadcast", call(body(R"("action":"gateway","confirm":true,"address":"255.255.255.255"})")), 400,
       gatewayText},
      {"gateway multicast", call(body(R"("action":"gateway","confirm":true,"address":"224.0.0.9"})")), 400, gatewayText},
      {"gateway unconfirmed", call(body(R"("action":"gateway","address":"10.0.0.1"})")), 400, gatewayText},
      {"password of 7 bytes", call(body(R"("action":"password","confirm":true,"newPassword":"seven77"})")), 400,
       passwordText},
      {"password unchanged", call(body(R"("action":"password","confirm":true,"newPassword":"onvif-pass"})")), 400,
       passwordText},
      {"password unconfirmed", call(body(R"("action":"password","newPassword":"new-secret-1"})")), 400, passwordText},
      {"password with a tab", call(body(R"("action":"password","confirm":true,"newPassword":"new\tsecret1"})")), 400,
       passwordText},
      {"password over http only", call(body(R"("action":"password","confirm":true,"newPassword":"new-secret-1"})")), 409,
       msg("This device has no verified HTTPS ONVIF address. Use its authenticated setup interface to change the "
           "password.")},
  };
  // Built without TLS on purpose, because the last case needs a device with no secure address.
  Device d;
  d.scan();
  for (const Case& c : cases) {
    auto w = d.post(c.call);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json") << c.name;
    // Refusals must carry the no-store header as well, not just successful answers.
    EXPECT_EQ(w.sent().get("Cache-Control"), "no-store") << c.name;
  }
  // Checked once after the loop: a single request from any of the cases would show up here.
  EXPECT_TRUE(d.standin.requests().empty());

  // Here the id is known and the request is valid; the missing service address alone leads to 404.
  Device without;
  without.noService = true;
  without.scan();
  EXPECT_EQ(without.post(reboot).status(), 404);
}

// Follows each reading action from the device's XML to the JSON answer, including absent elements
// and operations the device does not support.
TEST(CameraManagement, ReadingActions) {
  Device d;
  d.answers["GetDeviceInformation"] = OnvifStandin::ok(
      "<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme &amp; Co</tds:Manufacturer><tds:Model>C1</tds:Model>"
      "<tds:FirmwareVersion>V5.7</tds:FirmwareVersion><tds:SerialNumber>S1</tds:SerialNumber>"
      "</tds:GetDeviceInformationResponse>");
  // The media address points back at the same responder, so profile and stream requests are
  // scripted and logged there too.
  d.answers["GetServices"] = OnvifStandin::ok(
      "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
      "<tds:XAddr>" + d.standin.url("/onvif/media") + "</tds:XAddr></tds:Service></tds:GetServicesResponse>");
  d.answers["GetProfiles"] = OnvifStandin::ok(
      "<trt:GetProfilesResponse><trt:Profiles token=\"main\"><tt:Name>Main</tt:Name></trt:Profiles>"
      "<trt:Profiles token=\"sub\"><tt:Name>Sub</tt:Name></trt:Profiles></trt:GetProfilesResponse>");
  d.answers["GetStreamUri"] = OnvifStandin::ok(
      "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://127.0.0.1:554/sub</tt:Uri></trt:MediaUri>"
      "</trt:GetStreamUriResponse>");
  // The two interfaces cover opposite ends: eth0 has a full manual setup, while wlan0 has no IPv4
  // element at all and writes its flag as 0 instead of false.
  d.answers["GetNetworkInterfaces"] = OnvifStandin::ok(
      "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled>"
      "<tt:Info><tt:Name>eth0</tt:Name></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>"
      "<tt:Manual><tt:Address>192.168.1.64</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>"
      "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>"
      "<tds:NetworkInterfaces token=\"wlan0\"><tt:Enabled>0</tt:Enabled></tds:NetworkInterfaces>"
      "</tds:GetNetworkInterfacesResponse>");
  d.answers["GetNetworkDefaultGateway"] = OnvifStandin::ok(
      "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway><tt:IPv4Address>192.168.1.1</tt:IPv4Address>"
      "<tt:IPv6Address>fe80::1</tt:IPv6Address></tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>");
  d.answers["GetServiceCapabilities"] = OnvifStandin::ok(
      "<tds:GetServiceCapabilitiesResponse><tds:Capabilities><tds:Network/><tds:System HttpFirmwareUpgrade=\"true\"/>"
      "</tds:Capabilities></tds:GetServiceCapabilitiesResponse>");
  d.scan();

  auto info = d.post(body(R"("action":"info")"));
  EXPECT_EQ(info.status(), 200);
  // The XML entity is decoded to a plain ampersand and then written as a JSON escape. The hardware
  // id is missing from the device's answer and becomes an empty string; the serial number is
  // present but is not passed on.
  EXPECT_EQ(info.body, R"({"manufacturer":"Acme \u0026 Co","model":"C1","firmwareVersion":"V5.7","hardwareId":""})");

  auto profiles = d.post(body(R"("action":"profiles")"));
  EXPECT_EQ(profiles.body, R"({"profiles":[{"token":"main","name":"Main"},{"token":"sub","name":"Sub"}]})");

  auto stream = d.post(body(R"("action":"stream","token":"sub")"));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.body, R"({"uri":"rtsp://127.0.0.1:554/sub"})");
  // The requested token is sent on as the profile token, with RTP unicast over RTSP as the
  // transport.
  EXPECT_EQ(d.standin.requests().back().content,
            "<m:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
            "</tt:Transport></m:StreamSetup><m:ProfileToken>sub</m:ProfileToken>");
  const std::size_t before = d.standin.requests().size();
  auto unlisted = d.post(body(R"("action":"stream","token":"third")"));
  EXPECT_EQ(unlisted.status(), 400);
  EXPECT_EQ(unlisted.body, msg("Choose a stream profile from the device."));
  EXPECT_EQ(d.standin.actions().back(), "GetProfiles");
  // The unlisted token costs two requests and GetProfiles is the last, so it is refused after
  // reading the device's own list and no stream address is asked for.
  EXPECT_EQ(d.standin.requests().size(), before + 2);

  // GetDNS faults: the answer still carries the interfaces and the gateway.
  auto interfaces = d.post(body(R"("action":"interfaces")"));
  EXPECT_EQ(interfaces.status(), 200);
  // An interface without manual addresses has null there, not an empty list, and a missing lease
  // becomes an empty address with prefix 0. Only the IPv4 gateway is listed; fe80::1 is left out.
  EXPECT_EQ(interfaces.body,
            R"({"interfaces":[{"token":"eth0","enabled":true,"name":"eth0","ipv4":{"enabled":true,"dhcp":false,)"
            R"("manual":[{"address":"192.168.1.64","prefix":24}],"lease":{"address":"","prefix":0}}},)"
            R"({"token":"wlan0","enabled":false,"name":"","ipv4":{"enabled":false,"dhcp":false,"manual":null,)"
            R"("lease":{"address":"","prefix":0}}}],"gateway":["192.168.1.1"]})");
  d.answers["GetDNS"] = OnvifStandin::ok(
      "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>true</tt:FromDHCP><tt:DNSManual><tt:Type>IPv4</tt:Type>"
      "<tt:IPv4Address>9.9.9.9</tt:IPv4Address></tt:DNSManual></tds:DNSInformation></tds:GetDNSResponse>");
  // Now the gateway request faults while DNS works, the reverse of the call before.
  d.answers.erase("GetNetworkDefaultGateway");
  interfaces = d.post(body(R"("action":"interfaces")"));
  // The pattern starts at the end of the interface list and runs to the end of the object, so it
  // also proves that nothing stands between them or follows. Manual servers are listed even though
  // DNS is automatic.
  EXPECT_NE(interfaces.body.find(R"(}],"dns":{"automatic":true,"manual":["9.9.9.9"]}})"), std::string::npos)
      << interfaces.body;
  // A part that could not be read is left out entirely, so the caller can tell it from an empty
  // list.
  EXPECT_EQ(interfaces.body.find("gateway"), std::string::npos);

  auto support = d.post(body(R"("action":"firmware-support")"));
  EXPECT_EQ(support.body, R"({"supported":true})");
  // A missing upgrade attribute counts as not supported.
  d.answers["GetServiceCapabilities"] = OnvifStandin::ok(
      "<tds:GetServiceCapabilitiesResponse><tds:Capabilities><tds:System/></tds:Capabilities>"
      "</tds:GetServiceCapabilitiesResponse>");
  EXPECT_EQ(d.post(body(R"("action":"firmware-support")")).body, R"({"supported":false})");

  // Errors of the client: the login error is 403, any other its own text with 502.
  d.answers["GetDeviceInformation"] = OnvifStandin::fault("ter:NotAuthorized");
  auto refused = d.post(body(R"("action":"info")"));
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body, msg("The camera rejected the login or its ONVIF permissions."));
  // The answers for profiles are still scripted, so this 403 comes from the responder rejecting
  // the password, not from a canned fault.
  auto wrongPassword = d.post(R"({"username":"admin","password":"guess","action":"profiles"})");
  EXPECT_EQ(wrongPassword.status(), 403);
  // Without the entry the device faults with an unsupported action, which is not a login error and
  // so becomes 502.
  d.answers.erase("GetDeviceInformation");
  auto unsupported = d.post(body(R"("action":"info")"));
  EXPECT_EQ(unsupported.status(), 502);
  EXPECT_EQ(unsupported.body, msg("The device did not accept this ONVIF operation."));
}

// Changes are read first and written second, so that settings the caller did not mention survive.
// The exact XML is compared to catch lost values and wrong escaping.
TEST(CameraManagement, ChangesCarryExactContent) {
  Device d;
  // Holds what a static IPv4 change must keep, a search domain and an IPv6 server, next to an IPv4
  // server that must be replaced. The ampersand in the domain must come back escaped exactly once.
  d.answers["GetDNS"] = OnvifStandin::ok(
      "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP><tt:SearchDomain>site&amp;lan"
      "</tt:SearchDomain><tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>9.9.9.9</tt:IPv4Address></tt:DNSManual>"
      "<tt:DNSManual><tt:Type>IPv6</tt:Type><tt:IPv6Address>2001:db8::53</tt:IPv6Address></tt:DNSManual>"
      "</tds:DNSInformation></tds:GetDNSResponse>");
  d.answers["SetDNS"] = OnvifStandin::ok("<tds:SetDNSResponse/>");
  // The token contains an ampersand: callers send it as eth&0 in JSON, and it must be escaped
  // again in the XML. The second interface is enabled but its IPv4 is not, so it cannot be
  // changed.
  d.answers["GetNetworkInterfaces"] = OnvifStandin::ok(
      "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth&amp;0\"><tt:Enabled>true</tt:Enabled>"
      "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:DHCP>true</tt:DHCP></tt:Config></tt:IPv4>"
      "</tds:NetworkInterfaces><tds:NetworkInterfaces token=\"off\"><tt:Enabled>true</tt:Enabled><tt:IPv4>"
      "<tt:Enabled>false</tt:Enabled></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>");
  d.answers["SetNetworkInterfaces"] = OnvifStandin::ok(
      "<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>true</tds:RebootNeeded></tds:SetNetworkInterfacesResponse>");
  d.answers["GetNetworkDefaultGateway"] = OnvifStandin::ok(
      "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway><tt:IPv4Address>192.168.1.1</tt:IPv4Address>"
      "<tt:IPv6Address>fe80::1</tt:IPv6Address><tt:IPv6Address>2001:db8::1</tt:IPv6Address></tds:NetworkGateway>"
      "</tds:GetNetworkDefaultGatewayResponse>");
  d.answers["SetNetworkDefaultGateway"] = OnvifStandin::ok("<tds:SetNetworkDefaultGatewayResponse/>");
  d.answers["SystemReboot"] = OnvifStandin::ok("<tds:SystemRebootResponse><tds:Message>ok</tds:Message></tds:SystemRebootResponse>");
  d.scan();

  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    // Operations this case alone should cause, in order. A list with only a Get means the change
    // was refused after reading the device's state.
    std::vector<std::string> actions;
    std::string content;  // of the last operation
  };
  const Case cases[] = {
      {"static DNS keeps domains and IPv6 servers",
       body(R"("action":"dns","mode":"static","confirm":true,"dns":["1.1.1.1","10.0.0.53"])"),
       msg("The device accepted the DNS change."),
       {"GetDNS", "SetDNS"},
       "<m:FromDHCP>false</m:FromDHCP><m:SearchDomain>site&amp;lan</m:SearchDomain><m:DNSManual><tt:Type>IPv4</tt:Type>"
       "<tt:IPv4Address>1.1.1.1</tt:IPv4Address></m:DNSManual><m:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>"
       "10.0.0.53</tt:IPv4Address></m:DNSManual><m:DNSManual><tt:Type>IPv6</tt:Type><tt:IPv6Address>2001:db8::53"
       "</tt:IPv6Address></m:DNSManual>"},
      {"automatic DNS sends no servers", body(R"("action":"dns","mode":"dhcp","confirm":true,"dns":["1.1.1.1","bad"])"),
       msg("The device accepted the DNS change."),
       {"GetDNS", "SetDNS"},
       "<m:FromDHCP>true</m:FromDHCP><m:SearchDomain>site&amp;lan</m:SearchDomain>"},
      {"static IPv4 on a /31",
       body(R"("action":"ipv4","mode":"static","token":"eth&0","confirm":true,"address":"192.168.1.1","prefix":31)"),
       R"({"message":"IPv4 settings saved. This camera reports that it needs a reboot to apply them.","rebootNeeded":true})",
       {"GetNetworkInterfaces", "SetNetworkInterfaces"},
       "<m:InterfaceToken>eth&amp;0</m:InterfaceToken><m:NetworkInterface><tt:IPv4><tt:Manual><tt:Address>192.168.1.1"
       "</tt:Address><tt:PrefixLength>31</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4>"
       "</m:NetworkInterface>"},
      {"IPv4 by DHCP", body(R"("action":"ipv4","mode":"dhcp","token":"eth&0","confirm":true,"address":"8.8.8.8")"),
       R"({"message":"IPv4 settings saved. This camera reports that it needs a reboot to apply them.","rebootNeeded":true})",
       {"GetNetworkInterfaces", "SetNetworkInterfaces"},
       "<m:InterfaceToken>eth&amp;0</m:InterfaceToken><m:NetworkInterface><tt:IPv4><tt:DHCP>true</tt:DHCP></tt:IPv4>"
       "</m:NetworkInterface>"},
      {"IPv4 on a disabled interface", body(R"("action":"ipv4","mode":"dhcp","token":"off","confirm":true)"),
       msg("Reload interfaces and select one with IPv4 enabled."),
       {"GetNetworkInterfaces"},
       ""},
      {"IPv4 on an unlisted interface", body(R"("action":"ipv4","mode":"dhcp","token":"eth1","confirm":true)"),
       msg("Reload interfaces and select one with IPv4 enabled."),
       {"GetNetworkInterfaces"},
       ""},
      {"gateway keeps IPv6 gateways", body(R"("action":"gateway","confirm":true,"address":"10.0.0.1")"),
       msg("The device accepted the IPv4 gateway change."),
       {"GetNetworkDefaultGateway", "SetNetworkDefaultGateway"},
       "<m:IPv4Address>10.0.0.1</m:IPv4Address><m:IPv6Address>fe80::1</m:IPv6Address><m:IPv6Address>2001:db8::1"
       "</m:IPv6Address>"},
      {"reboot", body(R"("action":"reboot","confirm":true)"), msg("Device reboot requested. Its live streams may pause."),
       {"SystemReboot"},
       ""},
  };
  // Number of log entries that belong to earlier cases. The first case makes two requests, so the
  // second is compared from index 2 onwards.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    auto w = d.post(c.request);
    EXPECT_EQ(w.body, c.answer) << c.name;
    auto requests = d.standin.requests();
    std::vector<std::string> actions;
    for (std::size_t i = seen; i < requests.size(); ++i) actions.push_back(requests[i].action);
    EXPECT_EQ(actions, c.actions) << c.name;
    if (!requests.empty()) EXPECT_EQ(requests.back().content, c.content) << c.name;
    for (std::size_t i = seen; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].ns, discovery::onvif::DeviceNamespace) << c.name;
    seen = requests.size();
  }
  // Every change, refused ones included, must give its mark back, or the device would stay blocked
  // for later changes.
  EXPECT_FALSE(d.mutations.marked(DeviceID));
}

// The new password may travel only over HTTPS with a certificate the trust store vouches for, and
// only for an account the device lists.
TEST(CameraManagement, PasswordGoesOnlyToTheVerifiedHttpsAddress) {
  Device d(true);
  // The operator account comes first so that taking the level of the first user, instead of the
  // matching one, would show as a wrong level in SetUser.
  d.answers["GetUsers"] = OnvifStandin::ok(
      "<tds:GetUsersResponse><tds:User><tt:Username>operator</tt:Username><tt:UserLevel>Operator</tt:UserLevel></tds:User>"
      "<tds:User><tt:Username>admin</tt:Username><tt:UserLevel>Administrator</tt:UserLevel></tds:User>"
      "</tds:GetUsersResponse>");
  d.answers["SetUser"] = OnvifStandin::ok("<tds:SetUserResponse/>");
  d.scan();
  // The characters < > & in the new password must reach the device as XML entities.
  auto w = d.post(body(R"("action":"password","confirm":true,"newPassword":"n3w<secret>&")"));
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body,
            msg("The device accepted the ONVIF account password change. Update the login for its saved streams."));
  auto requests = d.standin.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].action, "GetUsers");
  EXPECT_EQ(requests[1].action, "SetUser");
  EXPECT_EQ(requests[1].content,
            "<m:User><tt:Username>admin</tt:Username><tt:Password>n3w&lt;secret&gt;&amp;</tt:Password>"
            "<tt:UserLevel>Administrator</tt:UserLevel></m:User>");

  // An account the device does not list.
  d.answers["GetUsers"] = OnvifStandin::ok(
      "<tds:GetUsersResponse><tds:User><tt:Username>Admin</tt:Username><tt:UserLevel>Administrator</tt:UserLevel>"
      "</tds:User></tds:GetUsersResponse>");
  // The device now lists Admin while the login says admin; names are compared with case, so no
  // account matches.
  auto unlisted = d.post(body(R"("action":"password","confirm":true,"newPassword":"another-secret")"));
  EXPECT_EQ(unlisted.status(), 409);
  EXPECT_EQ(unlisted.body, msg("The device did not list this ONVIF account."));
  // The attempt ended after the lookup, without a SetUser.
  EXPECT_EQ(d.standin.actions().back(), "GetUsers");

  // A certificate the trust store does not hold: nothing is confirmed, nothing is changed.
  d.root.write(platform::paths::TrustStore, "");
  const std::size_t before = d.standin.requests().size();
  // The same device succeeded earlier, so this failure shows that the emptied trust store file is
  // read again for a new request.
  auto untrusted = d.post(body(R"("action":"password","confirm":true,"newPassword":"another-secret")"));
  EXPECT_EQ(untrusted.status(), 502);
  EXPECT_EQ(untrusted.body, msg("Vorn could not confirm the ONVIF request. Check the device's address, certificate "
                                "and current settings."));
  // The connection fails at certificate verification, before any ONVIF request, and so before any
  // credentials, could be sent.
  EXPECT_EQ(d.standin.requests().size(), before);
}

// Holds one reboot open inside the device and checks what other requests may do meanwhile.
TEST(CameraManagement, OneChangeAtATimePerDevice) {
  Device d;
  d.answers["SystemReboot"] = OnvifStandin::ok("<tds:SystemRebootResponse/>");
  d.answers["GetDeviceInformation"] = OnvifStandin::ok("<tds:GetDeviceInformationResponse/>");
  d.scan();
  d.holdReboot = true;
  const std::string reboot = body(R"("action":"reboot","confirm":true)");
  testing::RecordingWriter first;
  std::thread running([&] { first = d.post(reboot); });
  // Once the device has received the reboot, the first request surely holds its mark; posting the
  // second any earlier would be a race.
  ASSERT_TRUE(d.standin.waitFor("SystemReboot", 1));
  auto second = d.post(reboot);
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(second.body, msg("Another change is in progress for this device."));
  // Reading actions take no mark.
  EXPECT_EQ(d.post(body(R"("action":"info")")).status(), 200);
  // Has to come before the join, since the first request cannot finish while the reboot is held.
  d.release();
  // The thread writes the recorded answer, so it may be read only after this.
  running.join();
  EXPECT_EQ(first.status(), 200);
  // A single SystemReboot in the log shows that the second one was turned away without contacting
  // the device.
  EXPECT_EQ(d.standin.actions(), (std::vector<std::string>{"SystemReboot", "GetDeviceInformation"}));

  // A firmware transfer holds the same mark.
  {
    // The mark is tied to this object and is given back when the block ends.
    auto transfer = d.mutations.tryMark(DeviceID);
    ASSERT_TRUE(transfer);
    // This device has no HTTPS address, which would also give 409 but with another text. The text
    // checked below shows that the mark is tested first.
    auto password = d.post(body(R"("action":"password","confirm":true,"newPassword":"new-secret-1")"));
    EXPECT_EQ(password.status(), 409);
    EXPECT_EQ(password.body, msg("Another change is in progress for this device."));
  }
  // Succeeds only because leaving the block released the mark.
  EXPECT_EQ(d.post(reboot).status(), 200);
}

// Private ranges count as acceptable here; limiting an address to private ones is a separate
// check.
TEST(IPv4GlobalUnicast, DottedAddressesOnly) {
  for (const char* yes : {"10.0.0.1", "192.168.1.1", "8.8.8.8", "172.16.0.1"}) EXPECT_TRUE(ipv4GlobalUnicast(yes)) << yes;
  // Besides special ranges, this refuses other spellings: a leading zero, which some parsers read
  // as octal, IPv6 and IPv4-mapped forms, three parts, a trailing space and the empty string.
  for (const char* no : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "169.254.1.1", "224.0.0.1", "010.0.0.1", "::1",
                         "::ffff:10.0.0.1", "10.0.0", "10.0.0.1 ", ""})
    EXPECT_FALSE(ipv4GlobalUnicast(no)) << no;
}

}  // namespace
}  // namespace vorn::backend
