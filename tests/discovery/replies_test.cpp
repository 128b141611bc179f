// The acceptance rules of every device reply the scan reads.
#include <gtest/gtest.h>

#include "discovery/multicast.hpp"
#include "discovery/unicast.hpp"

namespace vorn::discovery {
namespace {

// The address the datagrams come from. A reply that states another address for itself is refused.
const IPv4 Sender{192, 168, 1, 64};
// Upper case here and lower case in Sadp::uuid, so each accepted reply also shows that the
// comparison ignores case.
const std::string Inquiry = "0D0C7A4E-6F1B-4A5C-9B0E-1234567890AB";

// The default values make a recorder reply that is accepted, so a case changes just the fields it
// is about and any refusal comes from them.
struct Sadp {
  std::string uuid = "0d0c7a4e-6f1b-4a5c-9b0e-1234567890ab";
  // The blanks are part of the test: the text has to be trimmed before it is compared.
  std::string types = " inquiry ";
  std::string ip = "192.168.1.64";
  std::string model = "DS-7104HGHI-F1";
  std::string serial = "DS-7104HGHI-F10420190101CCWR";
  std::string rtsp = "554";
  std::string activated = "true";
  std::string analog = "4", digital = "0", http = "80", command = "8000";
  std::string text() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><Uuid>" + uuid + "</Uuid><Types>" + types +
           "</Types><IPv4Address>" + ip + "</IPv4Address><DeviceDescription>" + model +
           "</DeviceDescription><DeviceSN>" + serial + "</DeviceSN><RTSPPort>" + rtsp + "</RTSPPort><Activated>" +
           activated + "</Activated><AnalogChannelNum>" + analog + "</AnalogChannelNum><DigitalChannelNum>" + digital +
           "</DigitalChannelNum><HttpPort>" + http + "</HttpPort><CommandPort>" + command + "</CommandPort></ProbeMatch>";
  }
};

TEST(SadpReply, ARecorderReply) {
  // The main path, with the derived values: name from vendor and model, identity from "sadp:" and
  // the serial, web address from the IP address and HTTP port, and channels from the analog count.
  Reply r = sadpReply(Sadp{}.text(), Inquiry, Sender);
  ASSERT_TRUE(r.ok);
  const Camera& c = r.device;
  EXPECT_EQ(c.Name, "Hikvision DS-7104HGHI-F1");
  EXPECT_EQ(c.Address, "192.168.1.64");
  EXPECT_EQ(c.Kind, "dvr");
  EXPECT_EQ(c.Vendor, "Hikvision");
  EXPECT_EQ(c.Protocols, std::vector<std::string>{"SADP"});
  EXPECT_EQ(c.RTSPPort, 554);
  EXPECT_EQ(c.ManagementPort, 8000);
  EXPECT_EQ(c.Channels, 4);
  EXPECT_EQ(c.Activated, std::optional<bool>(true));
  EXPECT_EQ(c.identity, "sadp:DS-7104HGHI-F10420190101CCWR");
  EXPECT_EQ(c.WebURL, "http://192.168.1.64:80/");
}

TEST(SadpReply, AcceptanceAndFieldRules) {
  struct Case {
    const char* name;
    Sadp reply;
    bool ok;
    // Does nothing unless a case sets it, so a case that only tests acceptance can leave it out.
    std::function<void(const Camera&)> check = [](const Camera&) {};
  };
  // Starts each case from a new default reply, so no change leaks into the next.
  auto with = [](auto change) {
    Sadp s;
    change(s);
    return s;
  };
  // Two kinds of bad value are kept apart. A wrong inquiry, type or address, an unusable model
  // (blank, 101 characters long, with a control character) or text where an integer belongs drops
  // the whole reply. A number out of range only loses its field: 300 channels and port 70000 both
  // read as 0. In the same way a serial of 161 characters gives no identity and an odd activation
  // text stays unset. A device whose kind cannot be told from model or channels is dropped.
  std::vector<Case> cases = {
      {"another inquiry", with([](Sadp& s) { s.uuid = "00000000-0000-0000-0000-000000000000"; }), false},
      {"not an answer", with([](Sadp& s) { s.types = "update"; }), false},
      {"address of another host", with([](Sadp& s) { s.ip = "192.168.1.65"; }), false},
      {"mapped address form", with([](Sadp& s) { s.ip = "::ffff:192.168.1.64"; }), true},
      {"no model", with([](Sadp& s) { s.model = "  "; }), false},
      {"model too long", with([](Sadp& s) { s.model = "DS-2CD" + std::string(95, 'X'); }), false},
      {"control character in model", with([](Sadp& s) { s.model = "DS-2CD\x01X"; }), false},
      {"kind not told", with([](Sadp& s) { s.model = "Doorbell"; s.analog = "0"; }), false},
      {"analog channels tell a dvr", with([](Sadp& s) { s.model = "Box"; s.analog = "8"; }), true,
       [](const Camera& c) { EXPECT_EQ(c.Kind, "dvr"); EXPECT_EQ(c.Channels, 8); }},
      {"too many channels", with([](Sadp& s) { s.analog = "300"; }), true,
       [](const Camera& c) { EXPECT_EQ(c.Channels, 0); }},
      {"nvr counts digital channels", with([](Sadp& s) { s.model = "DS-7608NI-K2"; s.digital = "8"; }), true,
       [](const Camera& c) { EXPECT_EQ(c.Kind, "nvr"); EXPECT_EQ(c.Channels, 8); }},
      {"EZVIZ camera", with([](Sadp& s) { s.model = "CS-C6N"; s.analog = "0"; s.rtsp = ""; }), true,
       [](const Camera& c) {
         EXPECT_EQ(c.Vendor, "EZVIZ");
         EXPECT_EQ(c.Kind, "camera");
         // The reply still has HTTP port 80, so the missing address follows from the vendor and
         // not from the port.
         EXPECT_EQ(c.WebURL, "") << "no web page for EZVIZ";
         EXPECT_EQ(c.RTSPPort, 0);
       }},
      {"empty integer reads 0", with([](Sadp& s) { s.command = ""; s.http = ""; }), true,
       [](const Camera& c) { EXPECT_EQ(c.ManagementPort, 0); EXPECT_EQ(c.WebURL, ""); }},
      {"integer that is not one", with([](Sadp& s) { s.http = "eighty"; }), false},
      {"odd activation text", with([](Sadp& s) { s.activated = "yes"; }), true,
       [](const Camera& c) { EXPECT_FALSE(c.Activated.has_value()); }},
      {"not activated", with([](Sadp& s) { s.activated = " F "; }), true,
       [](const Camera& c) { EXPECT_EQ(c.Activated, std::optional<bool>(false)); }},
      {"port out of range", with([](Sadp& s) { s.rtsp = "70000"; s.command = "0"; }), true,
       [](const Camera& c) { EXPECT_EQ(c.RTSPPort, 0); EXPECT_EQ(c.ManagementPort, 0); }},
      {"long serial", with([](Sadp& s) { s.serial = std::string(161, 'S'); }), true,
       [](const Camera& c) { EXPECT_EQ(c.identity, ""); }},
  };
  // The field check runs only on an accepted reply; a wrong verdict has been reported by the line
  // before it.
  for (const Case& c : cases) {
    Reply r = sadpReply(c.reply.text(), Inquiry, Sender);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (r.ok) c.check(r.device);
  }
  // Empty, a foreign root element, cut off after 120 characters, stray leading bytes, and a
  // document type. The last one drops the 38 characters of the XML declaration, so that the
  // document type opens the text and is the only thing wrong with it.
  for (std::string bad : {std::string(""), std::string("<Probe><Uuid>x</Uuid></Probe>"),
                          Sadp{}.text().substr(0, 120), "\xff\xfe" + Sadp{}.text(),
                          "<!DOCTYPE x [<!ENTITY a \"b\">]>" + Sadp{}.text().substr(38)})
    EXPECT_FALSE(sadpReply(bad, Inquiry, Sender).ok) << bad;
  // The phase's own inquiry, looped back, is not an answer.
  EXPECT_FALSE(sadpReply(newProbes().sadp, Inquiry, Sender).ok);
}

// Frames a JSON body as a datagram: the 32 header bytes come from the real search probe, and only
// the length is written anew. lengthAdjust makes that length lie about the body.
std::string dhip(const std::string& body, int lengthAdjust = 0) {
  std::string d = dahuaProbe().substr(0, 32);
  // Added as int before the cast, so a negative adjustment can bring the length down to zero.
  const std::uint32_t n = std::uint32_t(int(body.size()) + lengthAdjust);
  // Little-endian in bytes 24 to 27: a body of 300 bytes, 0x12c, is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) d[24 + i] = char((n >> (8 * i)) & 0xff);
  return d + body;
}

TEST(DahuaReply, Rules) {
  // Keys appear in mixed spelling, DeviceType beside deviceClass and Mac beside serialNo, and are
  // all read.
  const std::string info =
      R"({"method":"client.notifyDevInfo","params":{"deviceInfo":{"DeviceType":"IPC-HDW2431T","deviceClass":"IPC",)"
      R"("Mac":"3C-EF-8C-01-02-AB","serialNo":"7K0123","IPv4Address":"192.168.1.64","rtspPort":554,"httpPort":80}}})";
  Reply r = dahuaReply(dhip(info), Sender);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.device.Name, "Dahua IPC-HDW2431T");
  EXPECT_EQ(r.device.Kind, "camera");
  EXPECT_EQ(r.device.Vendor, "Dahua");
  EXPECT_EQ(r.device.Protocols, std::vector<std::string>{"DHIP"});
  EXPECT_EQ(r.device.RTSPPort, 554);
  EXPECT_EQ(r.device.WebURL, "http://192.168.1.64:80/");
  // The hardware address comes before the serial as identity. It is brought to lower case with
  // colons, so that 3C-EF-8C-01-02-AB and the dotted 3cef.8c01.02ab below give the same one.
  EXPECT_EQ(r.device.identity, "dhip:3c:ef:8c:01:02:ab");
  EXPECT_EQ(r.device.Channels, 0);

  // Values in deviceInfo beat those directly in params, and without a hardware address the serial
  // serves as identity. The stated length must fit the datagram: one byte too many or zero is
  // refused. The magic word sits at byte 4, which is where the wrong one is put in. A port given
  // as a string drops the reply, while a bad hardware address with a 161-character serial only
  // leaves the identity empty.
  struct Case {
    const char* name;
    std::string datagram;
    bool ok;
    std::string identity = "";
    std::string kind = "";
  } cases[] = {
      {"device info wins over direct fields",
       dhip(R"({"params":{"model":"Nothing","deviceInfo":{"deviceClass":"XVR","model":"XVR5104HS","serialNo":"S1"}}})"),
       true, "dhip:serial:S1", "dvr"},
      {"direct fields", dhip(R"({"params":{"deviceType":"DHI-NVR4104","mac":"3cef.8c01.02ab"}})"), true,
       "dhip:3c:ef:8c:01:02:ab", "nvr"},
      {"another host's address", dhip(R"({"params":{"model":"IPC-X","ipv4Address":"192.168.1.99"}})"), false},
      {"our own search", dahuaProbe(), false},
      {"no params", dhip(R"({"model":"IPC-X"})"), false},
      {"kind not told", dhip(R"({"params":{"model":"Doorbell"}})"), false},
      {"body longer than the datagram", dhip(R"({"params":{"model":"IPC-X"}})", 1), false},
      {"zero length", dhip(R"({"params":{"model":"IPC-X"}})", -int(std::string(R"({"params":{"model":"IPC-X"}})").size())), false},
      {"wrong magic", dhip(R"({"params":{"model":"IPC-X"}})").replace(4, 4, "DHIQ"), false},
      {"short", std::string("DHIP"), false},
      {"port of the wrong type", dhip(R"({"params":{"model":"IPC-X","rtspPort":"554"}})"), false},
      {"non-UTF-8", dhip("{\"params\":{\"model\":\"IPC-\xff\"}}"), false},
      {"bad mac, long serial", dhip(R"({"params":{"model":"IPC-X","mac":"zz","serialNo":")" + std::string(161, 'x') + "\"}}"),
       true, "", "camera"},
  };
  for (const Case& c : cases) {
    Reply got = dahuaReply(c.datagram, Sender);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // Identity and kind are compared for accepted replies only; refused cases leave both at their
    // empty defaults.
    if (got.ok) {
      EXPECT_EQ(got.device.identity, c.identity) << c.name;
      EXPECT_EQ(got.device.Kind, c.kind) << c.name;
    }
  }
}

// Builds a WS-Discovery answer around the matches. The prefix wsa is bound to "x", so the accepted
// cases also show that the addressing elements are found without their usual namespace.
struct Ws {
  // Used for the body elements and for the default action alike, so changing it moves the whole
  // reply to the other protocol version.
  std::string ns = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
  std::string relates;
  // Empty stands for the right action, the namespace followed by /ProbeMatches.
  std::string action;
  std::string matches;
  std::string text() const {
    return R"(<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa="x" xmlns:d=")" +
           ns + R"("><env:Header><wsa:RelatesTo> )" + relates + R"( </wsa:RelatesTo><wsa:Action>)" +
           (action.empty() ? ns + "/ProbeMatches" : action) + R"(</wsa:Action></env:Header><env:Body><d:ProbeMatches>)" +
           matches + "</d:ProbeMatches></env:Body></env:Envelope>";
  }
};

// One match with its scopes and service addresses, each a list separated by blanks. The default
// endpoint is long enough to serve as identity.
std::string match(std::string scopes, std::string xaddrs,
                  std::string endpoint = "urn:uuid:8a7b6c5d-0000-1111-2222-333344445555") {
  return "<d:ProbeMatch><wsa:EndpointReference><wsa:Address>" + endpoint +
         "</wsa:Address></wsa:EndpointReference><d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs></d:ProbeMatch>";
}

TEST(WsDiscoveryReply, Rules) {
  // Each entry in ids ties a message ID to the namespace of its probe; here index 0 is a 2005
  // probe and index 2 a 2009 one.
  Probes p = newProbes();
  Ws w;
  w.relates = p.ids[0].messageID;
  // The first two addresses must be skipped, one for its host and one for its user information.
  // That leaves the http address as Service and the https one as SecureService. The name is
  // percent-decoded, so Front%20Door reads as Front Door, and the scope from another host adds
  // nothing.
  w.matches = match(
      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door "
      "onvif://www.onvif.org/hardware/DS-2CD2043G2 http://example/other",
      "http://192.168.1.99/onvif/device_service http://user@192.168.1.64/x http://192.168.1.64/onvif/device_service "
      "https://192.168.1.64/onvif/device_service");
  auto got = parseReply(w.text(), p.ids, Sender);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "Front Door");
  EXPECT_EQ(got[0].Kind, "camera");
  EXPECT_EQ(got[0].Model, "DS-2CD2043G2");
  EXPECT_EQ(got[0].Service, "http://192.168.1.64/onvif/device_service");
  EXPECT_EQ(got[0].SecureService, "https://192.168.1.64/onvif/device_service");
  EXPECT_EQ(got[0].identity, "urn:uuid:8a7b6c5d-0000-1111-2222-333344445555");
  EXPECT_EQ(got[0].Protocols, std::vector<std::string>{"ONVIF"});

  // The 2009 namespace must match the probe that RelatesTo names.
  Ws w2 = w;
  // Now the message ID belongs to a 2009 probe while the reply still uses the 2005 namespace, so
  // it is dropped until ns is changed to match.
  w2.relates = p.ids[2].messageID;
  EXPECT_TRUE(parseReply(w2.text(), p.ids, Sender).empty()) << "namespace of another probe";
  w2.ns = "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01";
  EXPECT_EQ(parseReply(w2.text(), p.ids, Sender).size(), 1u);

  struct Case {
    const char* name;
    Ws reply;
    std::size_t records;
    // Empty means that the name is not compared.
    std::string nameWanted = "";
  };
  // Copies w, which already answers probe 0 correctly, so each case breaks or changes one thing.
  auto with = [&](auto change) {
    Ws x = w;
    change(x);
    return x;
  };
  // A match without a usable service address yields no record at all, whereas a useless name only
  // falls back to the default. A plus sign is kept because it stands for a space in form data, not
  // in a path. The two matches from one datagram are both returned here; dropping the second is
  // left to acceptDatagram.
  std::vector<Case> cases = {
      {"unknown message", with([](Ws& x) { x.relates = "urn:uuid:other"; }), 0},
      {"wrong action", with([](Ws& x) { x.action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello"; }), 0},
      {"no service address", with([](Ws& x) { x.matches = match("", "http://192.168.1.99/x"); }), 0},
      {"query in the service", with([](Ws& x) { x.matches = match("", "http://192.168.1.64/x?a=1"); }), 0},
      {"fragment in the service", with([](Ws& x) { x.matches = match("", "http://192.168.1.64/x#f"); }), 0},
      {"ftp service", with([](Ws& x) { x.matches = match("", "ftp://192.168.1.64/x"); }), 0},
      {"blank name keeps the default",
       with([](Ws& x) { x.matches = match("onvif://www.onvif.org/name/%20%20", "http://192.168.1.64:8080/x"); }), 1,
       "ONVIF video device"},
      {"plus stays", with([](Ws& x) { x.matches = match("onvif://www.onvif.org/name/A+B", "http://192.168.1.64/x"); }), 1,
       "A+B"},
      {"bad escape ignored",
       with([](Ws& x) { x.matches = match("onvif://www.onvif.org/name/%zz", "http://192.168.1.64/x"); }), 1,
       "ONVIF video device"},
      {"two matches", with([](Ws& x) { x.matches = match("", "http://192.168.1.64/a") + match("", "http://192.168.1.64/b"); }),
       2},
  };
  for (const Case& c : cases) {
    auto r = parseReply(c.reply.text(), p.ids, Sender);
    EXPECT_EQ(r.size(), c.records) << c.name;
    if (!r.empty() && !c.nameWanted.empty()) { EXPECT_EQ(r[0].Name, c.nameWanted) << c.name; }
  }
  // A short endpoint reference gives no identity; our own probe is no reply.
  EXPECT_EQ(parseReply(with([](Ws& x) { x.matches = match("", "http://192.168.1.64/a", "urn:uuid:1"); }).text(), p.ids, Sender)[0]
                .identity,
            "");
  // A probe carries a known namespace and may be heard by its own sender, so it must not be taken
  // for an answer.
  for (const std::string& probe : p.wsDiscovery) EXPECT_TRUE(parseReply(probe, p.ids, Sender).empty());
}

TEST(Collected, OneRecordPerAddressAndProtocol) {
  Probes p = newProbes();
  Ws w;
  w.relates = p.ids[0].messageID;
  // Two matches for one address and protocol: the first, /a, is the one that has to remain.
  w.matches = match("", "http://192.168.1.64/a") + match("", "http://192.168.1.64/b");
  // The same device answering the 2009 probe. Both versions count as ONVIF, so this adds no second
  // record.
  Ws again = w;
  again.relates = p.ids[3].messageID;
  again.ns = "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01";
  // Shared by the four calls below, of which only the first may add a record.
  Collected c;
  acceptDatagram(w.text(), false, Sender, true, p, c);
  acceptDatagram(again.text(), false, Sender, true, p, c);
  acceptDatagram(w.text(), false, IPv4{192, 168, 1, 65}, false, p, c);  // foreign sender
  acceptDatagram(w.text(), true, IPv4{192, 168, 1, 66}, true, p, c);   // filled the buffer
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.records[0].Service, "http://192.168.1.64/a");
}

TEST(RtspStatusLine, Rules) {
  // 0 means that the line is no RTSP status line. Only versions 1.0 and 2.0 count, and the code
  // must be three digits from 100 to 599: 599 passes while 99 and 600 do not, +20 fails for its
  // sign and 2OO for its letters. Blanks and tabs may lead or repeat, and a missing reason text is
  // fine.
  struct Case {
    std::string line;
    int status;
  } cases[] = {
      {"RTSP/1.0 200 OK\r", 200}, {"RTSP/2.0 401 Unauthorized", 401}, {"RTSP/1.0 599", 599},
      {"HTTP/1.1 200 OK", 0},     {"RTSP/1.0 99 x", 0},              {"RTSP/1.0 600 x", 0},
      {"RTSP/1.0", 0},            {"RTSP/1.1 200 OK", 0},            {"RTSP/1.0 +20 x", 0},
      {"  RTSP/1.0\t404  Not Found", 404}, {"RTSP/1.0 2OO OK", 0},   {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rtspStatusLine(c.line), c.status) << c.line;
}

// A SOAP 1.2 capabilities answer. The blanks around xaddr mean that the accepted case depends on
// trimming.
std::string capabilities(std::string xaddr) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"><SOAP-ENV:Body>)"
         R"(<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr> )" +
         xaddr + R"( </tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
}

TEST(OnvifCapabilities, Rules) {
  const std::string service = "http://192.168.1.64:80/onvif/device_service";
  auto hit = onvifCapabilitiesAnswer(200, capabilities("http://192.168.1.64/onvif/Media"), Sender, service);
  ASSERT_TRUE(hit);
  // The record keeps the address that was asked, port 80 included, and not the media address in
  // the answer; that one only has to prove that it belongs to the sender.
  EXPECT_EQ(hit->Service, service);
  EXPECT_EQ(hit->Name, "ONVIF video device");
  EXPECT_EQ(hit->Kind, "video-device");
  // Each case spoils one thing in an answer that would pass. The blanks in the large one are legal
  // after the last tag, so the size alone causes its refusal.
  struct Case {
    const char* name;
    int status;
    std::string body;
  } misses[] = {
      {"login required", 401, capabilities("http://192.168.1.64/onvif/Media")},
      {"another host", 200, capabilities("http://192.168.1.65/onvif/Media")},
      {"user information", 200, capabilities("http://admin@192.168.1.64/onvif/Media")},
      {"rtsp scheme", 200, capabilities("rtsp://192.168.1.64/onvif/Media")},
      {"too large", 200, capabilities("http://192.168.1.64/onvif/Media") + std::string(32768, ' ')},
      {"not SOAP 1.2", 200, "<Envelope><Body/></Envelope>"},
      {"cut off", 200, capabilities("http://192.168.1.64/onvif/Media").substr(0, 200)},
  };
  for (const Case& c : misses) EXPECT_FALSE(onvifCapabilitiesAnswer(c.status, c.body, Sender, service)) << c.name;
}

}  // namespace
}  // namespace vorn::discovery
