/*
 * Answers requests to inspect or change one scanned ONVIF device, and lists the routes for that
 * and for the firmware upload. The handler decodes the body, checks the login, finds the device in
 * the scan cache, looks the action up in a table and marks the device if the action changes it.
 * The action's function then talks to the device through a Job and returns an Answer, which is
 * written as JSON. Changing actions check their input before the first call, and most read the
 * device's current settings before they write, to carry over values the user did not edit or to
 * check the target.
 */
#include "backend/cameras/camera_management.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "backend/cameras/camera_firmware.hpp"
#include "backend/core/local_admin.hpp"
#include "discovery/onvif_client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "ip/address.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/object.hpp"
#include "text/ascii.hpp"
#include "platform/paths.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view NotLocal = "Open Cameras on the local Vorn appliance.";
constexpr std::string_view BadLogin = "Enter the device username and password.";
constexpr std::string_view NoDevice = "Scan again and select a device that advertised an ONVIF service.";
constexpr std::string_view Busy = "Another change is in progress for this device.";
constexpr std::string_view UnknownAction = "Choose a supported camera operation.";

struct ManageBody {
  // One body serves all actions, so a field that the chosen action does not use simply keeps its
  // default. Each action checks the fields it needs itself; only the login is checked for all of
  // them.
  std::string Action, Username, Password, Token, Mode, Address, NewPassword;
  std::vector<std::string> DNS;
  int Prefix = 0;
  bool Confirm = false;
  void fromJson(json::Fields& f) {
    f.get("Action", Action).get("Username", Username).get("Password", Password).get("Token", Token);
    f.get("Mode", Mode).get("Address", Address).get("NewPassword", NewPassword).get("DNS", DNS);
    f.get("Prefix", Prefix).get("Confirm", Confirm);
  }
};

// One action's answer: a status and its JSON object.
struct Answer {
  int status = 200;
  json::Object body;
};

Answer message(int status, std::string_view text) { return {status, json::Object().always("message", text)}; }

Answer onvifFailure(const Error& e) {
  // A refused login is 403 with a fixed text, so the browser can tell it from the other failures,
  // which are 502 with the error's own message.
  if (e.is(discovery::errCameraLogin)) return message(403, discovery::errCameraLogin.name);
  return message(502, e.message());
}

// Absent is false; any text but the four boolean forms does not decode.
Result<bool> flag(const discovery::OnvifElement& e, std::string_view path) {
  if (e.text(path).empty()) return false;
  return e.boolean(path);
}

Result<int> number(const discovery::OnvifElement& e, std::string_view path) {
  const std::string raw = e.text(path);
  const std::string_view t = text::Trim(raw);
  // A missing or blank element counts as 0 and is not an error.
  if (t.empty()) return 0;
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be digits of one int: " 24 " gives 24 after trimming, while "24x" stops
  // early and is refused, as is a number too large for an int.
  if (ec != std::errc() || end != t.data() + t.size()) return Error("not a number");
  return v;
}

struct cameraIPv4 {
  std::string address;
  int prefix = 0;
  json::Object toJson() const { return json::Object().always("address", address).always("prefix", prefix); }
};

struct cameraIPv4Settings {
  bool enabled = false;
  bool dhcp = false;
  // Stays unset until a first manual entry is read, which keeps "none reported" distinct from a
  // list.
  std::optional<std::vector<cameraIPv4>> manual;
  cameraIPv4 lease;
  json::Object toJson() const {
    return json::Object().always("enabled", enabled).always("dhcp", dhcp).always("manual", manual).always("lease", lease);
  }
};

struct cameraNetworkInterface {
  std::string token;
  bool enabled = false;
  std::string name;
  cameraIPv4Settings ipv4;
  json::Object toJson() const {
    return json::Object().always("token", token).always("enabled", enabled).always("name", name).always("ipv4", ipv4);
  }
};

Status readIPv4(const discovery::OnvifElement& e, cameraIPv4& out) {
  // The address is passed on as the device wrote it; only the prefix length is checked, and just
  // for being a number.
  out.address = e.text("Address");
  auto p = number(e, "PrefixLength");
  if (!p) return p.error();
  out.prefix = *p;
  return {};
}

// Appends one entry per interface in the answer. The first value that does not decode ends the
// reading with an error, and the interfaces before it are already in `out`, so a caller should use
// `out` only after success.
Status readInterfaces(const discovery::OnvifElement& answer, std::vector<cameraNetworkInterface>& out) {
  for (const discovery::OnvifElement& n : answer.all("NetworkInterfaces")) {
    cameraNetworkInterface i;
    i.token = n.attribute("token");
    i.name = n.text("Info>Name");
    auto enabled = flag(n, "Enabled");
    auto v4 = flag(n, "IPv4>Enabled");
    auto dhcp = flag(n, "IPv4>Config>DHCP");
    if (!enabled || !v4 || !dhcp) return Error("not a boolean");
    i.enabled = *enabled;
    i.ipv4.enabled = *v4;
    i.ipv4.dhcp = *dhcp;
    for (const discovery::OnvifElement& m : n.all("IPv4>Config>Manual")) {
      cameraIPv4 a;
      if (Status s = readIPv4(m, a); !s) return s;
      if (!i.ipv4.manual) i.ipv4.manual.emplace();
      i.ipv4.manual->push_back(std::move(a));
    }
    for (const discovery::OnvifElement& l : n.all("IPv4>Config>FromDHCP")) {
      if (Status s = readIPv4(l, i.ipv4.lease); !s) return s;
      // The settings hold one lease, so the first FromDHCP element is taken and any further ones
      // are ignored.
      break;
    }
    out.push_back(std::move(i));
  }
  return {};
}

// Returns nothing, not an empty list, when no element matches the path.
std::optional<std::vector<std::string>> texts(const discovery::OnvifElement& e, std::string_view path) {
  std::optional<std::vector<std::string>> out;
  for (const discovery::OnvifElement& x : e.all(path)) {
    if (!out) out.emplace();
    out->push_back(x.text(""));
  }
  return out;
}

std::optional<ip::Address> dottedIPv4(std::string_view text) {
  auto a = ip::ParseAddress(text);
  if (!a || !a->is4() || a->string() != text) return std::nullopt;
  return *a;
}

// What one action needs: the login, the device and a client under the action's deadline.
struct Job {
  // All four are references: a Job is valid only while the handler's own objects live, so an
  // action must not keep it beyond its return.
  const ManageBody& body;
  const discovery::Camera& device;
  const discovery::onvifClient& client;
  const tasks::Context& ctx;

  Status call(std::string_view action, std::string_view elements, const discovery::OnvifResult* result,
              std::string_view endpoint = {}) const {
    // An empty endpoint means the device's ordinary service address; passwordChange names another
    // one. Callers that need nothing from the answer pass a null `result`.
    return client.call(ctx, endpoint.empty() ? device.Service : endpoint, discovery::onvif::DeviceNamespace, action, elements,
                       result);
  }
};

Answer info(const Job& j) {
  json::Object out;
  // The reader fills `out` while the call runs, so `out` is used only once the call has succeeded.
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) -> Status {
    out.always("manufacturer", e.text("Manufacturer"))
        .always("model", e.text("Model"))
        .always("firmwareVersion", e.text("FirmwareVersion"))
        .always("hardwareId", e.text("HardwareId"));
    return {};
  };
  if (Status s = j.call("GetDeviceInformation", "", &read); !s) return onvifFailure(s.error());
  return {200, std::move(out)};
}

Answer profiles(const Job& j) {
  auto m = j.client.media(j.ctx, j.device.Service);
  if (!m) return onvifFailure(m.error());
  return {200, json::Object().always("profiles", m->profiles)};
}

Answer stream(const Job& j) {
  auto m = j.client.media(j.ctx, j.device.Service);
  if (!m) return onvifFailure(m.error());
  bool listed = false;
  // The token comes from the browser, so it must match a profile the device lists now before it is
  // sent on. The check costs one media request, whose namespace and address the stream request
  // then reuses.
  for (const discovery::cameraProfile& p : m->profiles) listed = listed || p.Token == j.body.Token;
  if (!listed) return message(400, "Choose a stream profile from the device.");
  auto uri = j.client.streamURI(j.ctx, m->Namespace, m->Address, j.body.Token);
  if (!uri) return onvifFailure(uri.error());
  return {200, json::Object().always("uri", uri->string())};
}

// Only the interface list is required. The gateway and DNS queries may fail, for instance on a
// device that does not offer them, and then their keys are missing from an answer that is still
// 200.
Answer interfaces(const Job& j) {
  std::vector<cameraNetworkInterface> found;
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) { return readInterfaces(e, found); };
  if (Status s = j.call("GetNetworkInterfaces", "", &read); !s) return onvifFailure(s.error());
  json::Object out;
  out.always("interfaces", found);
  std::optional<std::vector<std::string>> gateways;
  const discovery::OnvifResult readGateway = [&](const discovery::OnvifElement& e) -> Status {
    gateways = texts(e, "NetworkGateway>IPv4Address");
    return {};
  };
  // Written after success only, so a missing "gateway" key means that the query failed, not that
  // the device has no gateway.
  if (j.call("GetNetworkDefaultGateway", "", &readGateway)) out.always("gateway", gateways);
  json::Object dns;
  const discovery::OnvifResult readDNS = [&](const discovery::OnvifElement& e) -> Status {
    auto automatic = flag(e, "DNSInformation>FromDHCP");
    // An undecodable flag returns before `dns` gets any key.
    if (!automatic) return automatic.error();
    dns.always("automatic", *automatic).always("manual", texts(e, "DNSInformation>DNSManual>IPv4Address"));
    return {};
  };
  if (j.call("GetDNS", "", &readDNS)) out.always("dns", dns);
  return {200, std::move(out)};
}

Answer firmwareSupport(const Job& j) {
  bool supported = false;
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) -> Status {
    for (const discovery::OnvifElement& system : e.all("Capabilities>System")) {
      // No System element or no such attribute leaves `supported` false. A text that is neither of
      // the two true forms nor of the two false forms is an error, so a garbled answer is not
      // reported as "not supported".
      const std::string v = system.attribute("HttpFirmwareUpgrade");
      if (v == "true" || v == "1") supported = true;
      else if (!v.empty() && v != "false" && v != "0") return Error("not a boolean");
      // Only the first System element is judged.
      break;
    }
    return {};
  };
  if (Status s = j.call("GetServiceCapabilities", "", &read); !s) return onvifFailure(s.error());
  return {200, json::Object().always("supported", supported)};
}

// Checks the request, reads the current DNS settings and sends a complete new set. Search domains
// are repeated in both modes; IPv6 servers are repeated in static mode, because the form edits
// IPv4 servers alone and the others would be missing from the request.
Answer dnsChange(const Job& j) {
  const ManageBody& b = j.body;
  const bool dhcp = b.Mode == "dhcp";
  // Static mode needs one to three servers: none or four is a 400. In DHCP mode the list may be
  // empty, and any entries up to three are ignored.
  if (!b.Confirm || !(dhcp || (b.Mode == "static" && !b.DNS.empty())) || b.DNS.size() > 3)
    return message(400, "Choose automatic DNS or enter up to three IPv4 DNS servers.");
  // The servers are checked before anything goes to the device.
  std::string manual;
  if (!dhcp) {
    for (const std::string& entry : b.DNS) {
      if (!ipv4GlobalUnicast(entry)) return message(400, "Enter valid IPv4 DNS addresses.");
      // The entry goes in unescaped, which holds only because ipv4GlobalUnicast has just accepted
      // it as canonical dotted IPv4.
      manual += "<m:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>" + entry + "</tt:IPv4Address></m:DNSManual>";
    }
  }
  std::vector<std::string> domains, ipv6;
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) -> Status {
    for (const discovery::OnvifElement& d : e.all("DNSInformation>SearchDomain")) domains.push_back(d.text(""));
    for (const discovery::OnvifElement& m : e.all("DNSInformation>DNSManual"))
      if (std::string v6 = m.text("IPv6Address"); !v6.empty()) ipv6.push_back(std::move(v6));
    return {};
  };
  if (Status s = j.call("GetDNS", "", &read); !s) return onvifFailure(s.error());
  std::string content = std::string("<m:FromDHCP>") + (dhcp ? "true" : "false") + "</m:FromDHCP>";
  // Texts that came from the device are escaped again, since they were decoded when its answer was
  // read.
  for (const std::string& d : domains) content += "<m:SearchDomain>" + discovery::xmlValue(d) + "</m:SearchDomain>";
  if (!dhcp) {
    content += manual;
    for (const std::string& v6 : ipv6)
      content += "<m:DNSManual><tt:Type>IPv6</tt:Type><tt:IPv6Address>" + discovery::xmlValue(v6) + "</tt:IPv6Address></m:DNSManual>";
  }
  if (Status s = j.call("SetDNS", content, nullptr); !s) return onvifFailure(s.error());
  return message(200, "The device accepted the DNS change.");
}

// Sets one interface to DHCP or to a single static address. The input is checked first, then the
// interface is looked up on the device, and only then is the change sent, because a wrong address
// can make the device unreachable.
Answer ipv4Change(const Job& j) {
  const ManageBody& b = j.body;
  const bool dhcp = b.Mode == "dhcp";
  if (!b.Confirm || b.Token.empty() || !(dhcp || b.Mode == "static"))
    return message(400, "Choose an interface and confirm the IPv4 change.");
  // Stays empty for DHCP, so that the request then holds the DHCP switch alone.
  std::string manualPart;
  if (!dhcp) {
    auto a = dottedIPv4(b.Address);
    // The checks run left to right: `a` must hold an address before it is asked whether it is
    // private. Prefixes 1 and 32 are both within the range.
    if (!a || !a->isPrivate() || b.Prefix < 1 || b.Prefix > 32)
      return message(400, "Enter a private IPv4 address and a subnet prefix from 1 to 32.");
    if (ip::Prefix(*a, b.Prefix).isIPv4SubnetEdge())
      return message(400, "Choose a usable host address for this subnet.");
    manualPart = "<tt:Manual><tt:Address>" + a->string() + "</tt:Address><tt:PrefixLength>" +
                 std::to_string(b.Prefix) + "</tt:PrefixLength></tt:Manual>";
  }
  std::vector<cameraNetworkInterface> found;
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) { return readInterfaces(e, found); };
  if (Status s = j.call("GetNetworkInterfaces", "", &read); !s) return onvifFailure(s.error());
  // Stays false when the token is not listed, so an unknown interface and one that is disabled, or
  // has IPv4 disabled, give the same 409. The list is read afresh because the browser's copy may
  // be outdated.
  bool usable = false;
  for (const cameraNetworkInterface& i : found)
    if (i.token == b.Token) usable = i.enabled && i.ipv4.enabled;
  if (!usable) return message(409, "Reload interfaces and select one with IPv4 enabled.");
  const std::string content = "<m:InterfaceToken>" + discovery::xmlValue(b.Token) + "</m:InterfaceToken><m:NetworkInterface><tt:IPv4>" +
                              manualPart + "<tt:DHCP>" + (dhcp ? "true" : "false") +
                              "</tt:DHCP></tt:IPv4></m:NetworkInterface>";
  bool reboot = false;
  const discovery::OnvifResult readReboot = [&](const discovery::OnvifElement& e) -> Status {
    // A missing RebootNeeded counts as false, and the user is then told to scan again.
    auto r = flag(e, "RebootNeeded");
    if (!r) return r.error();
    reboot = *r;
    return {};
  };
  if (Status s = j.call("SetNetworkInterfaces", content, &readReboot); !s) return onvifFailure(s.error());
  Answer out = message(200, reboot ? "IPv4 settings saved. This camera reports that it needs a reboot to apply them."
                                   : "IPv4 change accepted. Scan LAN again to find the device.");
  // The flag is sent beside the message so that the browser need not interpret the text.
  out.body.always("rebootNeeded", reboot);
  return out;
}

// The form edits the IPv4 gateway alone. The IPv6 gateways are therefore read first and sent back
// with the new address; if that read fails, nothing is changed.
Answer gatewayChange(const Job& j) {
  const ManageBody& b = j.body;
  if (!b.Confirm || !ipv4GlobalUnicast(b.Address)) return message(400, "Enter and confirm a valid IPv4 gateway.");
  std::vector<std::string> ipv6;
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) -> Status {
    for (const discovery::OnvifElement& g : e.all("NetworkGateway>IPv6Address")) ipv6.push_back(g.text(""));
    return {};
  };
  if (Status s = j.call("GetNetworkDefaultGateway", "", &read); !s) return onvifFailure(s.error());
  // Unescaped for the same reason as the DNS entries: the check above admits canonical dotted IPv4
  // only.
  std::string content = "<m:IPv4Address>" + b.Address + "</m:IPv4Address>";
  for (const std::string& g : ipv6) content += "<m:IPv6Address>" + discovery::xmlValue(g) + "</m:IPv6Address>";
  if (Status s = j.call("SetNetworkDefaultGateway", content, nullptr); !s) return onvifFailure(s.error());
  return message(200, "The device accepted the IPv4 gateway change.");
}

Answer reboot(const Job& j) {
  if (!j.body.Confirm) return message(400, "Confirm that you want to reboot this camera.");
  // The answer's content is not needed; success means that the device accepted the request, not
  // that it has restarted.
  if (Status s = j.call("SystemReboot", "", nullptr); !s) return onvifFailure(s.error());
  return message(200, "Device reboot requested. Its live streams may pause.");
}

// Changes the password of the very account that is logged in, not of another user. The account's
// level is read first, because SetUser carries it along with the password and the user should keep
// the level they had.
Answer passwordChange(const Job& j) {
  const ManageBody& b = j.body;
  // The length is counted in bytes, and 8 and 128 are both accepted. A password equal to the
  // current one is refused.
  if (!b.Confirm || b.NewPassword.size() < 8 || b.NewPassword.size() > 128 || loginHasControl(b.NewPassword) ||
      b.NewPassword == b.Password)
    return message(400, "Confirm a different password with at least eight characters.");
  // The new password travels inside the SOAP body: only over a verified TLS connection.
  const std::string& address = j.device.SecureService.empty() ? j.device.Service : j.device.SecureService;
  if (address.rfind("https://", 0) != 0)
    return message(409,
                   "This device has no verified HTTPS ONVIF address. Use its authenticated setup interface to change "
                   "the password.");
  std::optional<std::string> level;
  const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) -> Status {
    for (const discovery::OnvifElement& u : e.all("User"))
      if (!level && u.text("Username") == b.Username) level = u.text("UserLevel");
    return {};
  };
  if (Status s = j.call("GetUsers", "", &read, address); !s) return onvifFailure(s.error());
  if (!level) return message(409, "The device did not list this ONVIF account.");
  const std::string content = "<m:User><tt:Username>" + discovery::xmlValue(b.Username) + "</tt:Username><tt:Password>" +
                              discovery::xmlValue(b.NewPassword) + "</tt:Password><tt:UserLevel>" + discovery::xmlValue(*level) +
                              "</tt:UserLevel></m:User>";
  if (Status s = j.call("SetUser", content, nullptr, address); !s) return onvifFailure(s.error());
  return message(200, "The device accepted the ONVIF account password change. Update the login for its saved streams.");
}

struct Action {
  // Decides whether the handler marks the device as busy first. A new action that writes to the
  // device must set it, or it could run alongside another change.
  bool changes;
  Answer (*run)(const Job&);
};

const std::map<std::string, Action, std::less<>>& actions() {
  // Built once, on first use. The keys are the texts the browser sends as Action, and a name that
  // is not here is answered with 400.
  static const std::map<std::string, Action, std::less<>> table = {
      {"info", {false, info}},
      {"profiles", {false, profiles}},
      {"stream", {false, stream}},
      {"interfaces", {false, interfaces}},
      {"firmware-support", {false, firmwareSupport}},
      {"dns", {true, dnsChange}},
      {"ipv4", {true, ipv4Change}},
      {"gateway", {true, gatewayChange}},
      {"reboot", {true, reboot}},
      {"password", {true, passwordChange}},
  };
  return table;
}

void write(http::ResponseWriter& w, const Answer& a) { http::WriteJson(w, a.status, a.body.text()); }

}  // namespace

bool ipv4GlobalUnicast(std::string_view text) {
  auto a = dottedIPv4(text);
  // The address must be present before its kind is asked for, so the order of these tests matters.
  return a && a->isGlobalUnicast() && !a->isMulticast();
}

http::Handler cameraManagement(const platform::System& sys, discovery::NearbyCache& cache,
                               CameraMutations& mutations) {
  // The three references are kept for the handler's lifetime, so what they refer to must outlive
  // it.
  return [&sys, &cache, &mutations](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    ManageBody body;
    bool decoded = json::IsJsonContentType(r.header("Content-Type"));
    if (decoded) {
      // One byte more than allowed is requested, so that a body of exactly the limit passes and a
      // longer one is recognised instead of being cut off.
      auto raw = r.readAtMost(ManageBodyLimit + 1);
      decoded = raw && raw->size() <= ManageBodyLimit &&
                json::DecodeFirst(*raw, ManageBodyLimit, body, json::Mode::Strict).ok();
    }
    // A body that cannot be decoded and a login that is not valid share one answer, given before
    // the cache is asked.
    if (!decoded || !validCameraLogin(body.Username, body.Password)) return write(w, message(400, BadLogin));
    auto device = cache.lastNearbyDevice(std::string(r.pathValue("id")), r.query(discovery::ShownAddressQuery));
    // A device without a service address is treated like an unknown one, as there would be nowhere
    // to send a call.
    if (!device || device->Service.empty()) return write(w, message(404, NoDevice));
    auto action = actions().find(body.Action);
    // Declared outside the block so that the mark lasts until the handler returns and covers all
    // calls of the action.
    std::optional<CameraMutations::Mark> mark;
    if (action != actions().end() && action->second.changes) {
      // The mark is keyed by the device's ID and is not waited for: a second change to the same
      // device gets 409 at once. Reading actions take no mark and can run during a change.
      mark.emplace(mutations.tryMark(device->ID));
      if (!*mark) return write(w, message(409, Busy));
    }
    // One deadline covers the whole action, so an action that reads and then writes shares it
    // between its calls.
    const tasks::Context ctx = r.context().withTimeout(ManageDeadline);
    const discovery::onvifClient client = discovery::newONVIF(device->Address, body.Username, body.Password, discovery::deviceTrustStore(sys));
    // Tested after the lookup, so an unknown action on an unknown device is answered with 404.
    if (action == actions().end()) return write(w, message(400, UnknownAction));
    write(w, action->second.run(Job{body, *device, client, ctx}));
  };
}

std::vector<RouteRow> CameraManagementRows() {
  // Both answer their refusal as {"message": ...}.
  constexpr AccessRefusal asMessage = [](http::ResponseWriter& w, int status, std::string_view text) {
    write(w, message(status, text));
  };
  // Both routes share this rule, so a change to it affects management and firmware upload alike.
  const RouteAccess local = LocalAppliance(NotLocal, asMessage);
  return {
      {RouteScope::Appliance, "POST /api/cameras/devices/{id}/manage",
       [](RouterState& s) { return cameraManagement(s.sys, *s.services.nearby, *s.services.cameraMutations); }, local},
      {RouteScope::Appliance, "POST /api/cameras/devices/{id}/firmware",
       [](RouterState& s) {
         FirmwareOptions o;
         // Uploads are spooled in the configured state directory; without one, the default path is
         // taken through `sys`, as for other system paths here.
         o.spoolDirectory = s.options.stateDirectory.empty() ? s.sys.path(platform::paths::DefaultStateDir)
                                                             : s.options.stateDirectory;
         // The firmware handler gets the same set of marks as the management handler, so both work
         // from one record of which devices are being changed.
         return cameraFirmware(s.sys, std::move(o), *s.services.nearby, *s.services.firmwareSlots,
                               *s.services.cameraMutations);
       }, local},
  };
}

}  // namespace vorn::backend
