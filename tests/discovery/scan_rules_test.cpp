/*
 * Checks the rules that turn raw discovery answers into a device list, without touching a network.
 * Interface addresses are filtered into networks, networks are expanded into addresses to probe,
 * and the records found are merged per address, given an ID and sorted. Merging has to come before
 * identifyAndSort, because the ID rests on the identity that survives the merge. Most inputs are
 * built by hand so that one rule at a time decides the outcome.
 */
#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "discovery/scan.hpp"

namespace vorn::discovery {
namespace {

// Several rows can match one text, so their order decides: "NVR and DVR" gives dvr because dvr is
// tried before nvr, and "camera nvr" gives nvr because nvr is tried before camera. Letter case
// does not matter, and text that matches nothing gives an empty kind.
TEST(ModelKind, RowsInOrder) {
  struct Case {
    std::string text, kind;
  } cases[] = {
      {"DS-7104HGHI", "dvr"},       {"iDS-7204HUHI", "dvr"},   {"ds-7608ni-k2", "nvr"},
      {"DS-2CD2043G2", "camera"},   {"DS-2DE4425", "camera"},  {"XVR5104HS", ""},
      {"NVR and DVR", "dvr"},       {"NXI/8", "nvr"},          {"Dome IPC", "camera"},
      {"", ""},                     {"camera nvr", "nvr"},     {"IDS-7216", "dvr"},
  };
  for (const Case& c : cases) EXPECT_EQ(modelKind(c.text), c.kind) << c.text;
}

TEST(DeviceWebURL, PortRangeAndBrackets) {
  EXPECT_EQ(deviceWebURL("192.168.1.5", 80), "http://192.168.1.5:80/");
  EXPECT_EQ(deviceWebURL("fe80::1", 8080), "http://[fe80::1]:8080/");
  EXPECT_EQ(deviceWebURL("192.168.1.5", 65535), "http://192.168.1.5:65535/");
  // Ports outside 1 to 65535 give an empty string. The wide argument type lets 65536 arrive as
  // itself instead of wrapping to 0.
  for (long long p : {0LL, -1LL, 65536LL}) EXPECT_EQ(deviceWebURL("192.168.1.5", p), "") << p;
}

TEST(LocalNetworks, UpPrivateOrLinkLocalNonLoopback) {
  auto ia = [](std::string name, IPv4 a, int prefix, bool up = true, bool loop = false) {
    net::InterfaceAddress x;
    x.interface = name;
    x.address = a;
    x.prefix = prefix;
    x.up = up;
    x.loopback = loop;
    return x;
  };
  auto got = qualifyingNetworks({ia("lo", {127, 0, 0, 1}, 8, true, true), ia("eth0", {192, 168, 1, 20}, 24),
                                 ia("eth0", {8, 8, 8, 8}, 24), ia("eth1", {10, 1, 2, 3}, 16, false),
                                 ia("eth2", {172, 16, 5, 1}, 12), ia("eth3", {169, 254, 3, 4}, 16),
                                 ia("eth4", {172, 32, 0, 1}, 24)});
  EXPECT_EQ(got, (std::vector<Network>{{{192, 168, 1, 20}, 24}, {{172, 16, 5, 1}, 12}, {{169, 254, 3, 4}, 16}}));
}

TEST(Candidates, NarrowedExcludedAndCapped) {
  struct Case {
    const char* name;
    std::vector<Network> networks;
    std::size_t count;
    IPv4 first, last;
  } cases[] = {
      {"/24 without network, broadcast and self", {{{192, 168, 1, 20}, 24}}, 253, {192, 168, 1, 1}, {192, 168, 1, 254}},
      {"/16 narrowed to its /24", {{{10, 4, 7, 9}, 16}}, 253, {10, 4, 7, 1}, {10, 4, 7, 254}},
      {"/31 keeps both, minus self", {{{10, 0, 0, 4}, 31}}, 1, {10, 0, 0, 5}, {10, 0, 0, 5}},
      {"/30", {{{10, 0, 0, 1}, 30}}, 1, {10, 0, 0, 2}, {10, 0, 0, 2}},
      {"three /24s capped at 508",
       {{{10, 0, 1, 1}, 24}, {{10, 0, 2, 1}, 24}, {{10, 0, 3, 1}, 24}},
       508, {10, 0, 1, 2}, {10, 0, 3, 3}},
      {"the same network twice", {{{10, 0, 1, 1}, 24}, {{10, 0, 1, 9}, 24}}, 254, {10, 0, 1, 2}, {10, 0, 1, 1}},
  };
  // In the repeated network each entry skips just its own address. The first pass yields .2 to
  // .254, including .9; the second adds only .1, which is why .1 comes last and the count is 254.
  for (const Case& c : cases) {
    auto got = candidates(c.networks);
    ASSERT_EQ(got.size(), c.count) << c.name;
    EXPECT_EQ(got.front(), c.first) << c.name;
    EXPECT_EQ(got.back(), c.last) << c.name;
  }
  auto two = candidates({{{10, 0, 1, 1}, 24}, {{10, 0, 2, 1}, 24}});
  EXPECT_EQ(two.size(), 506u);
  // A /32 holds nothing but the host itself.
  EXPECT_TRUE(candidates({{{10, 0, 0, 1}, 32}}).empty());
}

// Fields left alone keep their defaults, so a test sets just those its rule depends on.
Camera rec(std::string address, std::vector<std::string> protocols) {
  Camera c;
  c.Address = std::move(address);
  c.Protocols = std::move(protocols);
  return c;
}

// Two devices are described by five records: .64 by SADP and RTSP, .9 by ONVIF, DHIP and a later
// ONVIF answer. The fields are chosen to collide, so each expectation shows which record wins.
TEST(Merge, LaterRecordsFoldIntoTheFirst) {
  Camera sadp = rec("192.168.1.64", {"SADP"});
  sadp.Name = "Hikvision DS-2CD2043";
  sadp.Kind = "camera";
  sadp.Vendor = "Hikvision";
  sadp.RTSPPort = 8000;
  sadp.identity = "sadp:SN1";
  Camera rtsp = rec("192.168.1.64", {"RTSP"});
  rtsp.Name = "RTSP video device";
  rtsp.Kind = "video-device";
  rtsp.RTSPPort = 554;
  rtsp.NeedsLogin = true;
  Camera onvif = rec("192.168.1.9", {"ONVIF"});
  onvif.Name = "ONVIF video device";
  onvif.Service = "http://192.168.1.9/onvif/device_service";
  onvif.SecureService = "https://192.168.1.9/onvif/device_service";
  onvif.identity = "urn:uuid:00000000-0000-0000-0000-000000000001";
  Camera dahua = rec("192.168.1.9", {"DHIP"});
  dahua.Name = "Dahua IPC-HDW";
  dahua.Kind = "camera";
  dahua.Vendor = "Dahua";
  dahua.Model = "IPC-HDW";
  dahua.WebURL = "http://192.168.1.9:80/";
  dahua.identity = "dhip:aa:bb:cc:dd:ee:ff";
  Camera later = rec("192.168.1.9", {"ONVIF", "RTSP"});
  later.Service = "http://192.168.1.9:8080/onvif/device_service";
  later.Channels = 4;

  // Records fold in argument order, first list before second, so onvif is the base for .9 and
  // dahua then later are folded into it. The base has no vendor and takes name, vendor and model
  // from dahua, yet keeps its own identity for the ID.
  auto merged = mergeCameras({onvif, dahua, sadp}, {rtsp, later});
  identifyAndSort(merged);
  ASSERT_EQ(merged.size(), 2u);
  const Camera& a = merged[0];
  EXPECT_EQ(a.Address, "192.168.1.9") << "sorted as numbers";
  EXPECT_EQ(a.Name, "Dahua IPC-HDW");
  EXPECT_EQ(a.Vendor, "Dahua");
  EXPECT_EQ(a.Model, "IPC-HDW");
  // The newer service replaces the older one, and its secure partner goes with it, so the pair
  // never mixes addresses from two answers.
  EXPECT_EQ(a.Service, "http://192.168.1.9:8080/onvif/device_service");
  EXPECT_EQ(a.SecureService, "") << "taken with the service, even when empty";
  EXPECT_EQ(a.Protocols, (std::vector<std::string>{"ONVIF", "DHIP", "RTSP"}));
  EXPECT_EQ(a.Channels, 4);
  EXPECT_EQ(a.ID, crypto::Sha256Hex("urn:uuid:00000000-0000-0000-0000-000000000001")) << "the reply merged first";
  const Camera& b = merged[1];
  EXPECT_EQ(b.Name, "Hikvision DS-2CD2043");
  EXPECT_EQ(b.Protocols, (std::vector<std::string>{"SADP", "RTSP"}));
  EXPECT_EQ(b.RTSPPort, 554) << "a port that answered wins over an advertised one";
  EXPECT_TRUE(b.NeedsLogin);
  EXPECT_EQ(b.ID, crypto::Sha256Hex("sadp:SN1"));

  auto only = mergeCameras({}, {rec("10.0.0.10", {"RTSP"}), rec("10.0.0.9", {"RTSP"})});
  identifyAndSort(only);
  EXPECT_EQ(only[0].Address, "10.0.0.9");
  EXPECT_EQ(only[1].ID, crypto::Sha256Hex("address:10.0.0.10"));
  EXPECT_EQ(only[1].ID.size(), 64u);
}

TEST(Identify, AnIdentityClaimedTwiceNamesNeitherRecord) {
  // A host that repeats a recorder's serial from its own, lower address.
  Camera recorder = rec("192.168.1.20", {"SADP"});
  recorder.identity = "sadp:DS-7104-SN1";
  Camera impostor = rec("192.168.1.10", {"SADP"});
  impostor.identity = "sadp:DS-7104-SN1";
  Camera camera = rec("192.168.1.30", {"ONVIF"});
  camera.identity = "urn:uuid:00000000-0000-0000-0000-000000000001";
  Camera echo = rec("192.168.1.31", {"DHIP"});
  echo.identity = camera.identity;
  Camera alone = rec("192.168.1.40", {"DHIP"});
  alone.identity = "dhip:aa:bb:cc:dd:ee:ff";

  // The five addresses differ, so merging keeps five records and the clash is left for
  // identifyAndSort to find. It does not matter whether both claims came over the same protocol:
  // camera and echo clash across ONVIF and DHIP.
  auto found = mergeCameras({recorder, impostor, camera, echo, alone}, {});
  identifyAndSort(found);
  ASSERT_EQ(found.size(), 5u);
  // Sorting puts the two contested pairs, .10 with .20 and .30 with .31, at indexes 0 to 3 and the
  // uncontested .40 at 4.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(found[i].Ambiguous) << found[i].Address;
    EXPECT_EQ(found[i].ID, crypto::Sha256Hex("address:" + found[i].Address));
    EXPECT_EQ(found[i].identity, "") << "a contested identity is nobody's";
    EXPECT_NE(found[i].toJson().text().find("\"ambiguous\":true"), std::string::npos);
  }
  EXPECT_FALSE(found[4].Ambiguous);
  EXPECT_EQ(found[4].ID, crypto::Sha256Hex("dhip:aa:bb:cc:dd:ee:ff"));
  // The JSON key is left out entirely when the flag is false.
  EXPECT_EQ(found[4].toJson().text().find("ambiguous"), std::string::npos);
  for (const Camera& c : found) EXPECT_NE(c.ID, crypto::Sha256Hex("sadp:DS-7104-SN1"));
}

// The incoming 1554 comes from a SADP record, which advertises a port without having tried it, so
// the existing 554 stays. A known vendor and its name stay as well, while fields the base lacks
// are filled in. Activated is optional so that a reported false differs from no report.
TEST(Merge, AdvertisedPortKeptUnlessAnsweredAndVendorNotReplaced) {
  Camera base = rec("10.0.0.5", {"DHIP"});
  base.Vendor = "Dahua";
  base.Name = "Dahua X";
  base.RTSPPort = 554;
  Camera other = rec("10.0.0.5", {"SADP"});
  other.Vendor = "Hikvision";
  other.Name = "Hikvision Y";
  other.RTSPPort = 1554;
  other.Activated = false;
  other.ManagementPort = 8000;
  auto m = mergeCameras({base}, {other});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Name, "Dahua X");
  EXPECT_EQ(m[0].RTSPPort, 554);
  EXPECT_EQ(m[0].Activated, std::optional<bool>(false));
  EXPECT_EQ(m[0].ManagementPort, 8000);
}

TEST(CombineONVIF, UnicastDroppedWhereMulticastHasAService) {
  Camera multi = rec("10.0.0.5", {"ONVIF"});
  multi.Service = "http://10.0.0.5/onvif/device_service";
  Camera sadpOnly = rec("10.0.0.6", {"SADP"});
  sadpOnly.Service = "http://10.0.0.6/x";
  Camera u5 = rec("10.0.0.5", {"ONVIF"}), u6 = rec("10.0.0.6", {"ONVIF"}), u7 = rec("10.0.0.7", {"ONVIF"});
  auto got = combineONVIFEndpoints({multi, sadpOnly}, {u7, u5, u6});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].Address, "10.0.0.7");
  EXPECT_EQ(got[3].Address, "10.0.0.6");
}

}  // namespace
}  // namespace vorn::discovery
