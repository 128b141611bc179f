#include "discovery/onvif_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/closed_port.hpp"
#include "support/onvif_standin.hpp"

namespace vorn::discovery {
namespace {

using namespace std::chrono_literals;
using testing::OnvifAnswer;
using testing::OnvifRequest;
using testing::OnvifStandin;

// Gives "" for success, so one string comparison covers both outcomes and a failed check prints
// the actual error.
std::string errorText(const Status& s) { return s ? "" : s.error().text(); }
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(OnvifEnvelope, GoldenTextWithFixedNonceAndClock) {
  // The bytes 0 to 19, zero byte included, which the envelope carries in Base64 as AAECAwQ and so
  // on.
  std::string nonce;
  for (char c = 0; c < 20; ++c) nonce.push_back(c);
  // The extra 750 ms must be cut off, not rounded: Created stays at 08:15:00 and does not become
  // 08:15:01.
  const auto clock = std::chrono::system_clock::time_point(std::chrono::seconds(1740816900)) + 750ms;
  const std::string created = wsCreated(clock);
  EXPECT_EQ(created, "2025-03-01T08:15:00Z");
  // The digest covers the nonce, the created text and the password, so this text holds only while
  // all three stay fixed. The password itself appears nowhere; the user name does, with its markup
  // escaped.
  const std::string want =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:m=\"http://www.onvif.org/ver10/device/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
      "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "<s:Header><wsse:Security><wsse:UsernameToken><wsse:Username>ad&amp;m&lt;n</wsse:Username>"
      "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
      "/H6TwyLYoAeZ+N60TwpnS2HYR2A=</wsse:Password>"
      "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">"
      "AAECAwQFBgcICQoLDA0ODxAREhM=</wsse:Nonce><wsu:Created>2025-03-01T08:15:00Z</wsu:Created>"
      "</wsse:UsernameToken></wsse:Security></s:Header>"
      "<s:Body><m:GetServices><m:IncludeCapability>false</m:IncludeCapability></m:GetServices></s:Body></s:Envelope>";
  EXPECT_EQ(soapEnvelope(onvif::DeviceNamespace, "GetServices", "<m:IncludeCapability>false</m:IncludeCapability>",
                         "ad&m<n", "pa ss<&", nonce, created),
            want);
}

TEST(XmlValue, EscapesMarkupControlsAndInvalidText) {
  struct Case {
    std::string in, want;
  };
  // Markup, quotes, tab and line ends become character references, while a byte or character that
  // XML cannot carry becomes U+FFFD, one for each: \x01\x1f gives two. The NUL case passes its
  // length, 5, because a plain literal would end at the NUL. Valid multi-byte text goes through
  // unchanged.
  const Case cases[] = {
      {"plain Profile_1", "plain Profile_1"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {std::string("nul\0x", 5), "nul\uFFFDx"},
      {"\x01\x1f", "\uFFFD\uFFFD"},
      {"bad \xff utf8", "bad \uFFFD utf8"},
      {"caf\xc3\xa9 \xe2\x86\x92", "caf\xc3\xa9 \xe2\x86\x92"},
      {"\xef\xbf\xbe", "\uFFFD"},  // U+FFFE is outside XML's range
  };
  for (const Case& c : cases) EXPECT_EQ(xmlValue(c.in), c.want) << c.in;
}

TEST(LocalDeviceURL, KeepsEveryAddressOnTheDevice) {
  const std::vector<std::string> web = {"http", "https"};
  const std::vector<std::string> rtsp = {"rtsp"};
  const std::string invalid(onvif::InvalidAddress), unsupported(onvif::UnsupportedProtocol);
  struct Case {
    std::string raw;
    std::vector<std::string> schemes;
    std::string want;  // "" for accepted
  };
  // Surrounding blanks, an upper-case scheme and any of the ports used here are accepted. Invalid
  // covers an address that is not plainly the device: another host, a host name, user information,
  // a fragment, no host or a bad port. Unsupported covers a good address whose scheme is not in
  // the list, so plain http fails where only rtsp is allowed.
  const Case cases[] = {
      {"http://192.168.1.20/onvif/device_service", web, ""},
      {"  https://192.168.1.20:8443/onvif/media \n", web, ""},
      {"HTTP://192.168.1.20/onvif", web, ""},
      {"rtsp://192.168.1.20:554/Streaming/channels/101", rtsp, ""},
      {"http://192.168.1.21/onvif", web, invalid},
      {"http://camera.local/onvif", web, invalid},
      {"http://user:pw@192.168.1.20/onvif", web, invalid},
      {"rtsp://admin@192.168.1.20/s", rtsp, invalid},
      {"http://192.168.1.20/onvif#x", web, invalid},
      {"http:192.168.1.20", web, invalid},
      {"/onvif/device_service", web, invalid},
      {"http://192.168.1.20:port/", web, invalid},
      {"ftp://192.168.1.20/onvif", web, unsupported},
      {"rtsps://192.168.1.20/s", rtsp, unsupported},
      {"http://192.168.1.20/s", rtsp, unsupported},
      {"rtspt://192.168.1.20/s", rtsp, unsupported},
  };
  for (const Case& c : cases) {
    auto u = localDeviceURL(c.raw, "192.168.1.20", c.schemes);
    EXPECT_EQ(errorText(u), c.want) << c.raw;
  }
  // The URL needs brackets around an IPv6 host and the device address has none, so the two must be
  // compared without them.
  auto v6 = localDeviceURL("http://[fd00::20]:80/onvif", "fd00::20", web);
  EXPECT_TRUE(v6) << errorText(v6);
}

TEST(ReadSoapAnswer, FaultsNamespacesAndStatus) {
  const std::string ns(onvif::MediaNamespace);
  const std::string notAccepted(onvif::NotAccepted);
  const std::string login = errCameraLogin.name;
  auto env = [](std::string_view body) { return OnvifStandin::envelope(body); };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // An answer passes only with a 2xx status and the expected response element, matched by
  // namespace and not by prefix. A fault is read whatever of the statuses 200, 400 or 500 it comes
  // with, and means a login failure only if its subcode is a prefixed NotAuthorized or
  // FailedAuthentication. A fault placed before a matching response still wins.
  const Case cases[] = {
      {"response", 200, env("<trt:GetProfilesResponse/>"), ""},
      {"default namespace", 200, "<Envelope><Body><GetProfilesResponse xmlns=\"" + ns + "\"/></Body></Envelope>", ""},
      {"other namespace", 200, env("<tr2:GetProfilesResponse/>"), notAccepted},
      {"other action", 200, env("<trt:GetStreamUriResponse/>"), notAccepted},
      {"non-2xx with response", 500, env("<trt:GetProfilesResponse/>"), notAccepted},
      {"302 redirect page", 302, "<html><body>moved</body></html>", notAccepted},
      {"prefixed NotAuthorized", 400, OnvifStandin::fault("ter:NotAuthorized").body, login},
      {"prefixed FailedAuthentication", 500, OnvifStandin::fault("wsse:FailedAuthentication").body, login},
      {"fault on a 200", 200, OnvifStandin::fault("ter:NotAuthorized").body, login},
      {"unprefixed NotAuthorized", 400, OnvifStandin::fault("NotAuthorized").body, notAccepted},
      {"other fault", 400, OnvifStandin::fault("ter:ActionNotSupported").body, notAccepted},
      {"fault before the response", 200, env("<env:Fault/><trt:GetProfilesResponse/>"), notAccepted},
      {"malformed", 200, "<env:Envelope><env:Body><trt:GetProfilesResponse>", notAccepted},
      {"empty", 200, "", notAccepted},
      {"doctype entity is not expanded", 200,
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + env("<trt:GetProfilesResponse>&e;</trt:GetProfilesResponse>"),
       notAccepted},
  };
  // With a null reader only the acceptance of the answer is tested, not its contents.
  for (const Case& c : cases)
    EXPECT_EQ(errorText(readSoapAnswer(c.status, c.body, ns, "GetProfiles", nullptr)), c.want) << c.name;

  // Records read children by local name, nested paths and attributes.
  std::vector<std::string> seen;
  // The reader gets the response element and its own error becomes the result of readSoapAnswer,
  // which is how a bad Flag turns an otherwise good answer into a refusal.
  const OnvifResult read = [&](const OnvifElement& e) -> Status {
    for (const OnvifElement& p : e.all("Profiles")) seen.push_back(p.attribute("token") + "=" + p.text("Name"));
    seen.push_back(e.text("MediaUri>Uri"));
    auto flag = e.boolean("Flag");
    if (!flag) return flag.error();
    return {};
  };
  EXPECT_EQ(errorText(readSoapAnswer(200,
                                     env("<trt:GetProfilesResponse><trt:Profiles token=\"p1\"><tt:Name>Main</tt:Name>"
                                         "</trt:Profiles><x:Skipped xmlns:x=\"urn:x\"/><trt:Profiles token=\"p2\"><tt:Name>Sub"
                                         "</tt:Name></trt:Profiles><trt:MediaUri><tt:Uri>rtsp://a/b</tt:Uri></trt:MediaUri>"
                                         "<trt:Flag>1</trt:Flag></trt:GetProfilesResponse>"),
                                     ns, "GetProfiles", &read)),
            "");
  // Profiles come in document order with the unknown element between them skipped. This check must
  // stand before the next call, because read appends to seen again.
  EXPECT_EQ(seen, (std::vector<std::string>{"p1=Main", "p2=Sub", "rtsp://a/b"}));
  // "1" was read as a boolean above; "yes" is not one, so the whole answer is refused.
  EXPECT_EQ(errorText(readSoapAnswer(200, env("<trt:GetProfilesResponse><trt:Flag>yes</trt:Flag></trt:GetProfilesResponse>"),
                                     ns, "GetProfiles", &read)),
            notAccepted);
}

// A device at 127.0.0.1 with a device service, media and media2 services and profiles.
struct Device {
  // The profile lists are pasted into the response as they are, so a test empties one to play a
  // service without profiles.
  std::string media2Profiles = "<tr2:Profiles token=\"m2\"><tr2:Name>Main2</tr2:Name></tr2:Profiles>";
  std::string mediaProfiles = "<trt:Profiles token=\"p1\"><tt:Name>Main</tt:Name></trt:Profiles>"
                              "<trt:Profiles token=\"p2\"><tt:Name>Sub</tt:Name></trt:Profiles>";
  std::string servicesFault;  // a subcode: GetServices answers that fault
  std::string media2Address;  // overrides the listed media2 address
  // Overrides the listed media address in the same way; empty means the standin's own
  // /onvif/media.
  std::string mediaAddress;
  // Pasted into the XML without escaping, so a value must hold no markup such as a bare ampersand.
  std::string streamUri;
  bool listMedia2 = true;
  std::unique_ptr<OnvifStandin> standin;

  explicit Device(OnvifStandin::Options o = {}) {
    // The handler keeps this pointer, so a Device must stay where it was built and not be moved.
    // It uses standin only when a request comes in, by which time the assignment is done.
    standin = std::make_unique<OnvifStandin>(o, [this](const OnvifRequest& r) { return answer(r); });
  }

  // Chooses the answer from the action, and for GetProfiles also from path and namespace, so a
  // client that mixes up the two media services gets the fault at the end and not a plausible
  // list.
  OnvifAnswer answer(const OnvifRequest& r) {
    if (r.action == "GetServices") {
      if (!servicesFault.empty()) return OnvifStandin::fault(servicesFault);
      std::string list = "<tds:Service><tds:Namespace>" + std::string(onvif::DeviceNamespace) + "</tds:Namespace><tds:XAddr>" +
                         standin->url("/onvif/device_service") + "</tds:XAddr></tds:Service>";
      // Listed ahead of the older media service when present; without it the client has only the
      // media address to go by.
      if (listMedia2)
        list += "<tds:Service><tds:Namespace>" + std::string(onvif::Media2Namespace) + "</tds:Namespace><tds:XAddr>" +
                (media2Address.empty() ? standin->url("/onvif/media2") : media2Address) + "</tds:XAddr></tds:Service>";
      list += "<tds:Service><tds:Namespace>" + std::string(onvif::MediaNamespace) + "</tds:Namespace><tds:XAddr>" +
              (mediaAddress.empty() ? standin->url("/onvif/media") : mediaAddress) + "</tds:XAddr></tds:Service>";
      return OnvifStandin::ok("<tds:GetServicesResponse>" + list + "</tds:GetServicesResponse>");
    }
    if (r.action == "GetCapabilities")
      return OnvifStandin::ok("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" +
                              standin->url("/onvif/media") +
                              "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>");
    if (r.action == "GetProfiles" && r.path == "/onvif/media2" && r.ns == onvif::Media2Namespace)
      return OnvifStandin::ok("<tr2:GetProfilesResponse>" + media2Profiles + "</tr2:GetProfilesResponse>");
    if (r.action == "GetProfiles" && r.path == "/onvif/media" && r.ns == onvif::MediaNamespace)
      return OnvifStandin::ok("<trt:GetProfilesResponse>" + mediaProfiles + "</trt:GetProfilesResponse>");
    // Media2 puts Uri directly in the response, while the older service below nests it in
    // MediaUri, so the client must read two shapes.
    if (r.action == "GetStreamUri" && r.ns == onvif::Media2Namespace)
      return OnvifStandin::ok("<tr2:GetStreamUriResponse><tr2:Uri>" + streamUri + "</tr2:Uri></tr2:GetStreamUriResponse>");
    if (r.action == "GetStreamUri")
      return OnvifStandin::ok("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + streamUri +
                              "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
    return OnvifStandin::fault("ter:ActionNotSupported");
  }

  std::string deviceService() const { return standin->url("/onvif/device_service"); }
  // Requests in the order they arrived, as "action path", so a test can compare the whole
  // conversation at once.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : standin->requests()) out.push_back(r.action + " " + r.path);
    return out;
  }
};

// Builds a new 20 s deadline for each call, so a stuck exchange ends the test with an error and
// one slow call does not eat into the next.
tasks::Context ctx() { return tasks::Context().withTimeout(20s); }

TEST(OnvifClient, MediaPrefersMedia2WithProfiles) {
  Device d;
  auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
  auto m = c.media(ctx(), d.deviceService());
  ASSERT_TRUE(m) << errorText(m);
  // Both services are listed and both have profiles, so this shows a preference and not a lack of
  // choice.
  EXPECT_EQ(m->Namespace, onvif::Media2Namespace);
  EXPECT_EQ(m->Address, d.standin->url("/onvif/media2"));
  ASSERT_EQ(m->profiles.size(), 1u);
  EXPECT_EQ(m->profiles[0].Token, "m2");
  EXPECT_EQ(m->profiles[0].Name, "Main2");
  // Fixes the JSON form of a profile: lower-case keys, token first.
  EXPECT_EQ(json::Encode(json::ToValue(m->profiles)), R"([{"token":"m2","name":"Main2"}])");

  // No media2 profile: the media service decides, profiles in the device's order.
  d.media2Profiles.clear();
  // The same client asks again and sees the changed device, so the choice of service must not be
  // remembered from the first call.
  m = c.media(ctx(), d.deviceService());
  ASSERT_TRUE(m) << errorText(m);
  EXPECT_EQ(m->Namespace, onvif::MediaNamespace);
  ASSERT_EQ(m->profiles.size(), 2u);
  EXPECT_EQ(m->profiles[0].Token + m->profiles[1].Token, "p1p2");

  // The list still starts with the first call's GetServices. SOAP 1.2 carries the action in the
  // content type, here as the service namespace, a slash and the action name.
  const OnvifRequest first = d.standin->requests().front();
  EXPECT_EQ(first.contentType, "application/soap+xml; charset=utf-8; action=\"" + std::string(onvif::DeviceNamespace) +
                                   "/GetServices\"");
  EXPECT_NE(first.body.find("<m:IncludeCapability>false</m:IncludeCapability>"), std::string::npos);
}

TEST(OnvifClient, MediaFallsBackToCapabilitiesAfterAFault) {
  Device d;
  // Unlike a login fault, this one only says that the action is unknown, so the client goes on to
  // ask for the capabilities.
  d.servicesFault = "ter:ActionNotSupported";
  auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
  auto m = c.media(ctx(), d.deviceService());
  ASSERT_TRUE(m) << errorText(m);
  EXPECT_EQ(m->Namespace, onvif::MediaNamespace);
  // The exact list also shows that media2 is not tried: the capabilities name just the media
  // address.
  EXPECT_EQ(d.actions(), (std::vector<std::string>{"GetServices /onvif/device_service",
                                                   "GetCapabilities /onvif/device_service", "GetProfiles /onvif/media"}));
  auto caps = d.standin->requests()[1];
  EXPECT_NE(caps.body.find("<m:Category>Media</m:Category>"), std::string::npos);
}

TEST(OnvifClient, LoginFailures) {
  Device d;
  // A refused login would be refused by the next action too, so the client stops here and does not
  // fall back to GetCapabilities.
  d.servicesFault = "ter:NotAuthorized";
  auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
  auto m = c.media(ctx(), d.deviceService());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errCameraLogin));
  EXPECT_EQ(d.actions().size(), 1u) << "no other service is asked after a login fault";

  // No fault is scripted here; the login error comes from the password alone.
  Device good;
  auto wrong = newONVIF("127.0.0.1", "admin", "wrong");
  m = wrong.media(ctx(), good.deviceService());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errCameraLogin)) << errorText(m);
}

TEST(OnvifClient, EscapesTheUserAndNeverSendsThePassword) {
  OnvifStandin::Options o;
  o.user = "ad&m<n";
  o.password = "secret-Pa55";
  Device d(o);
  auto c = newONVIF("127.0.0.1", o.user, o.password);
  auto m = c.media(ctx(), d.deviceService());
  ASSERT_TRUE(m) << errorText(m);
  // username is the decoded value and body the raw text, so the pair shows that the escaping is
  // applied and can be undone. The password must be missing from every request, not just the
  // first.
  for (const auto& r : d.standin->requests()) {
    EXPECT_EQ(r.username, "ad&m<n");
    EXPECT_NE(r.body.find("<wsse:Username>ad&amp;m&lt;n</wsse:Username>"), std::string::npos);
    EXPECT_EQ(r.body.find("secret-Pa55"), std::string::npos);
  }
  // Each call has its own nonce.
  auto rs = d.standin->requests();
  ASSERT_GE(rs.size(), 2u);
  // The opening tag takes 122 characters, so 140 reach 18 characters into the Base64 value. A
  // shorter cut could compare nothing but the tag, which is the same in each request.
  auto nonceOf = [](const std::string& b) { return b.substr(b.find("<wsse:Nonce"), 140); };
  EXPECT_NE(nonceOf(rs[0].body), nonceOf(rs[1].body));
}

TEST(OnvifClient, HttpDigestWithOneRetry) {
  OnvifStandin::Options o;
  o.httpDigest = true;
  Device d(o);
  auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
  auto m = c.media(ctx(), d.deviceService());
  ASSERT_TRUE(m) << errorText(m);
  // The recorded requests must all carry the digest login. The challenge count has only a lower
  // bound, which leaves open whether the client is challenged anew for each request.
  for (const auto& r : d.standin->requests()) EXPECT_TRUE(r.httpDigest);
  EXPECT_GE(d.standin->challenges(), 1);

  Device locked(o);
  auto wrong = newONVIF("127.0.0.1", "admin", "wrong");
  // A single call keeps the count exact: the first request is challenged for having no login, the
  // retry for its wrong one, and no third request follows.
  Status s = wrong.call(ctx(), locked.deviceService(), onvif::DeviceNamespace, "GetServices", "", nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errCameraLogin));
  EXPECT_EQ(locked.standin->challenges(), 2) << "one challenge answered once, then the 401 stands";
}

TEST(OnvifClient, ForeignServiceAddressesArePassedOver) {
  // The second address would normally lead back to this very machine, yet it is refused as well:
  // the host must be the device's literal address, not a name that resolves to it.
  for (const std::string& foreign : {std::string("http://127.0.0.2:80/onvif/media"), std::string("http://localhost/onvif/media")}) {
    Device d;
    // Leaves the foreign address as the only media service. It is passed over without a request,
    // so the device sees GetServices alone and the result is that no profiles were found.
    d.listMedia2 = false;
    d.mediaAddress = foreign;
    auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
    auto m = c.media(ctx(), d.deviceService());
    EXPECT_EQ(errorText(m), onvif::NoProfiles) << foreign;
    EXPECT_EQ(d.actions().size(), 1u) << foreign;
    // Given to call directly, the same address is an error of its own, where media only skips it.
    Status direct = c.call(ctx(), foreign, onvif::MediaNamespace, "GetProfiles", "", nullptr);
    EXPECT_EQ(errorText(direct), onvif::InvalidAddress) << foreign;
  }
}

TEST(OnvifClient, StreamURIStaysOnTheDevice) {
  Device d;
  auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
  d.streamUri = "rtsp://127.0.0.1:554/Streaming/channels/101";
  // The token comes from the device and may hold markup, so it has to be escaped in the body: m2&x
  // is sent as m2&amp;x.
  auto u = c.streamURI(ctx(), onvif::Media2Namespace, d.standin->url("/onvif/media2"), "m2&x");
  ASSERT_TRUE(u) << errorText(u);
  EXPECT_EQ(u->string(), d.streamUri);
  EXPECT_NE(d.standin->requests().back().body.find(
                "<m:GetStreamUri><m:Protocol>RTSP</m:Protocol><m:ProfileToken>m2&amp;x</m:ProfileToken></m:GetStreamUri>"),
            std::string::npos);

  // The older media service needs a StreamSetup before the token, where media2 took a Protocol
  // element, so the namespace argument decides the body.
  u = c.streamURI(ctx(), onvif::MediaNamespace, d.standin->url("/onvif/media"), "p1");
  ASSERT_TRUE(u) << errorText(u);
  EXPECT_NE(d.standin->requests().back().body.find(
                "<m:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
                "</tt:Transport></m:StreamSetup><m:ProfileToken>p1</m:ProfileToken>"),
            std::string::npos);

  struct Case {
    std::string uri, want;
  };
  // The device's answer is checked like any other address. User information is refused even when
  // the host is right, and an empty address counts as invalid, not as an unsupported scheme.
  const Case cases[] = {
      {"rtsp://admin:pw@127.0.0.1:554/s", std::string(onvif::InvalidAddress)},
      {"rtsp://10.1.1.1:554/s", std::string(onvif::InvalidAddress)},
      {"rtsps://127.0.0.1:322/s", std::string(onvif::UnsupportedProtocol)},
      {"http://127.0.0.1/s", std::string(onvif::UnsupportedProtocol)},
      {"", std::string(onvif::InvalidAddress)},
  };
  for (const Case& c2 : cases) {
    d.streamUri = c2.uri;
    EXPECT_EQ(errorText(c.streamURI(ctx(), onvif::MediaNamespace, d.standin->url("/onvif/media"), "p1")), c2.want) << c2.uri;
  }
}

TEST(OnvifClient, TransportFailures) {
  auto c = newONVIF("127.0.0.1", "admin", "onvif-pass");
  // Nothing listens on this port, so the connection itself fails and no answer is ever read.
  testing::ClosedPort closed;
  EXPECT_EQ(errorText(c.call(ctx(), "http://" + closed.address() + "/onvif", onvif::DeviceNamespace, "GetServices", "", nullptr)),
            onvif::ConfirmFailed);

  // The padding alone is as long as the limit, so the elements around it push the answer over.
  // That fails as a read error, apart from an answer that was read and refused.
  OnvifStandin big({}, [](const OnvifRequest&) {
    return OnvifStandin::ok("<tds:GetServicesResponse>" + std::string(onvif::MaxAnswerBytes, ' ') + "</tds:GetServicesResponse>");
  });
  EXPECT_EQ(errorText(c.call(ctx(), big.url("/onvif"), onvif::DeviceNamespace, "GetServices", "", nullptr)), onvif::ReadFailed);

  // The redirect leads off the service, so it must not be followed: the 302 is treated as a
  // refused answer, and one recorded request shows that the call was not repeated.
  OnvifStandin moved({}, [&](const OnvifRequest&) {
    return OnvifAnswer{302, "", "http://127.0.0.1:1/elsewhere"};
  });
  EXPECT_EQ(errorText(c.call(ctx(), moved.url("/onvif"), onvif::DeviceNamespace, "GetServices", "", nullptr)), onvif::NotAccepted);
  EXPECT_EQ(moved.requests().size(), 1u);

  // Stopped before the call starts, so the server's 302 plays no part: the result is the failed
  // connection text and not NotAccepted.
  auto cancelled = tasks::Context().withCancel();
  cancelled.second.request_stop();
  EXPECT_EQ(errorText(c.call(cancelled.first, moved.url("/onvif"), onvif::DeviceNamespace, "GetServices", "", nullptr)),
            onvif::ConfirmFailed);
}

}  // namespace
}  // namespace vorn::discovery
