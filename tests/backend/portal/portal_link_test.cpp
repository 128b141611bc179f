/*
 * Checks how the portal link keeps its settings file, masks secrets, derives the device identity
 * and judges portal and photo addresses. The settings tests share a fixture that roots the link in
 * a temporary folder, then compare the file's exact text or the values read back. The other tests
 * are mostly tables pairing an input with its expected outcome; address checks also take a rule,
 * so one address can pass or fail by rule.
 */
#include "backend/portal/portal_link.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/portal/portal_address.hpp"
#include "backend/portal/portal_pairing.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::TempRoot;
namespace paths = platform::paths;

// Members are built in the order written, and the link is given a pointer to the system, so it has
// to stay below it. The link gets the directory with blanks and a newline around it while the
// tests use the bare path; the two meet only if the link trims its setting.
struct Link {
  TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  pendrixLink link{PendrixSettings{.sys = &sys, .stateDirectory = "  " + state + "\n"}};

  std::string configPath() const { return state + "/pendrix-bridge.json"; }
};

TEST(PortalLink, MissingFileReadsAsDefaults) {
  Link l;
  PendrixConfig c = l.link.loadPendrixConfig();
  EXPECT_EQ(c, PendrixConfig{});
  EXPECT_EQ(c.toJson().text(),
            R"({"enabled":false,"pendrixUrl":"","tenantId":"","apiKey":"","hmacSecret":"","syncIntervalMinutes":30,)"
            R"("lastSyncCount":0,"queuedEvents":0})");
}

TEST(PortalLink, ASyncIntervalBelowOneReadsAsThirty) {
  for (std::string_view file : {R"({"syncIntervalMinutes":0})", R"({"enabled":true})", R"({"syncIntervalMinutes":-5})",
                                "not json", R"({"syncIntervalMinutes":"x"})"}) {
    Link l;
    l.root.write(l.configPath().substr(l.root.dir().string().size()), file);
    EXPECT_EQ(l.link.loadPendrixConfig().syncIntervalMinutes, 30) << file;
  }
}

TEST(PortalLink, SavingWritesTheWholeFileAtomicallyAndPrivately) {
  Link l;
  PendrixConfig c;
  c.enabled = true;
  // Saving strips the blanks and the trailing slashes, and the interval of 0 below is written as
  // 30, so the stored settings differ from the given ones.
  c.pendrixUrl = "  https://portal.example.com///  ";
  c.tenantId = "t1";
  c.apiKey = "k";
  c.enabledModules = {"attendance"};
  c.syncIntervalMinutes = 0;
  ASSERT_TRUE(l.link.savePendrixConfig(c));
  struct stat st {};
  ASSERT_EQ(::stat(l.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(l.root.read(l.configPath().substr(l.root.dir().string().size())),
            "{\n  \"enabled\": true,\n  \"pendrixUrl\": \"https://portal.example.com\",\n  \"tenantId\": \"t1\",\n"
            "  \"apiKey\": \"k\",\n  \"hmacSecret\": \"\",\n  \"enabledModules\": [\n    \"attendance\"\n  ],\n"
            "  \"syncIntervalMinutes\": 30,\n  \"lastSyncCount\": 0,\n  \"queuedEvents\": 0\n}");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(l.state)) files += e.path().filename().string().starts_with(".");
  EXPECT_EQ(files, 0u) << "no temporary file left behind";
  PendrixConfig back = l.link.loadPendrixConfig();
  EXPECT_EQ(back.pendrixUrl, "https://portal.example.com");
  EXPECT_EQ(back.enabledModules, std::vector<std::string>{"attendance"});
}

TEST(PortalLink, SecretsAreMaskedAndMaskedFormsKeepTheStoredOnes) {
  // Up to ten characters are hidden whole; from eleven on the first ten stay visible. So
  // 0123456789 gives *** while 0123456789A gives 0123456789***.
  const std::pair<const char*, const char*> masks[] = {
      {"", ""}, {"a", "***"}, {"0123456789", "***"}, {"0123456789A", "0123456789***"}, {"pk_live_abcdefgh", "pk_live_ab***"}};
  for (auto [secret, shown] : masks) EXPECT_EQ(MaskPendrixSecret(secret), shown) << secret;
  // An empty value or one ending in three stars means unchanged, so a masked form sent back does
  // not replace the real secret. Two stars are too few, and ***x does not end in them.
  const std::pair<const char*, bool> keeps[] = {{"", true},         {"***", true},  {"pk_live_ab***", true},
                                                {"*", false},       {"**", false},  {"new-key", false},
                                                {"***x", false}};
  for (auto [given, keep] : keeps) EXPECT_EQ(KeepsStoredSecret(given), keep) << given;
}

// Builds the expected id separately: 16 bytes of the hash become 32 hex digits, and the five
// characters of the prefix make 37.
std::string idOf(std::string_view joined) {
  std::string hex = crypto::HexEncode(crypto::Sha256(joined).substr(0, 16));
  for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  return "VORN-" + hex;
}

TEST(PortalLink, TheDeviceIdentityComesFromTheMachinesOwnFiles) {
  // The first line's 14 characters and the 600 after it make 614, more than the 512 that enter the
  // identity. The line breaks added on writing lie past that cut.
  const std::string cpu = "processor\t: 0\n" + std::string(600, 'x');
  struct Case {
    const char* name;
    const char* uuid;
    const char* machineId;
    bool cpuinfo;
    const char* host;
    std::string joined;
  };
  // A null entry means the file is not written. Parts are trimmed and joined with a bar, and an
  // empty one leaves no bar behind. The host name counts only when the other three give nothing,
  // so the first three rows have one that is missing from the result.
  const Case cases[] = {
      {"all three", " 4c4c4544-0042 \n", "abc123\n", true, "nvr", "4c4c4544-0042|abc123|" + cpu.substr(0, 512)},
      {"no product uuid", nullptr, "abc123\n", true, "nvr", "abc123|" + cpu.substr(0, 512)},
      {"an empty uuid gives no part", "  \n", "abc123", false, "nvr", "abc123"},
      {"none: the host name", nullptr, nullptr, false, "front-desk\n", "front-desk"},
      {"nothing at all", nullptr, nullptr, false, nullptr, ""},
  };
  for (const Case& c : cases) {
    TempRoot root;
    if (c.uuid) root.write(paths::DmiProductUUID, c.uuid);
    if (c.machineId) root.write(paths::MachineId, c.machineId);
    if (c.cpuinfo) root.write(paths::CpuInfo, cpu + "\n\n");
    if (c.host) root.write(paths::KernelHostname, c.host);
    const std::string id = computeHardwareDeviceID(root.system());
    EXPECT_EQ(id, idOf(c.joined)) << c.name;
    EXPECT_EQ(id.size(), 37u);
  }
}

TEST(PortalLink, GrantedModulesAskForTheirAddons) {
  EXPECT_EQ(AddonsForModules({"  Attendance ", "INDUSTRIAL_PPE", "parking", "hospitality_dining"}),
            (std::vector<std::string>{"face", "ppe", "face"}));
  EXPECT_TRUE(AddonsForModules({}).empty());
  for (int i = 0; i < 200; ++i) {
    const std::string code = generateSixDigitCode();
    ASSERT_EQ(code.size(), 6u) << code;
    // Comparing as text works like comparing numbers because the length was checked first; a
    // leading zero would sort below 100000.
    EXPECT_GE(code, "100000");
    EXPECT_LE(code, "999999");
  }
}

TEST(PortalAddress, ThePortalMustBeHttps) {
  const PendrixAddressRule production{}, tests{.allowLoopbackForTests = true};
  struct Case {
    const char* base;
    bool production, tests;
  };
  const Case cases[] = {
      {"https://portal.example.com", true, true},
      {"https://portal.example.com/tenant/a", true, true},
      {"http://portal.example.com", false, false},
      {"http://127.0.0.1:8080", false, true},
      {"http://[::1]:8080", false, true},
      {"http://10.0.0.5", false, false},
      {"ftp://portal.example.com", false, false},
      {"https://user:pw@portal.example.com", false, false},
      {"https://portal.example.com?x=1", false, false},
      {"https://", false, false},
      {"portal.example.com", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPortalBase(production, c.base).ok(), c.production) << c.base;
    EXPECT_EQ(CheckPortalBase(tests, c.base).ok(), c.tests) << c.base;
  }
}

TEST(PortalAddress, PhotosComeOnlyFromThePortalsHostOnThePublicInternet) {
  const PendrixAddressRule production{}, tests{.allowLoopbackForTests = true};
  EXPECT_EQ(*PinPhotoRequest(production, "https://203.0.113.9", "https://203.0.113.9/p/1.jpg"),
            "203.0.113.9:443:203.0.113.9:443") << "documentation range: not inside this network";
  // A pin reads host:port:address:port. Its port comes from the photo, so 8080 is pinned although
  // the portal is on 8443; only the host has to agree.
  EXPECT_EQ(*PinPhotoRequest(production, "https://8.8.8.8:8443", "http://8.8.8.8:8080/p.jpg"), "8.8.8.8:8080:8.8.8.8:8080");
  EXPECT_EQ(*PinPhotoRequest(tests, "http://127.0.0.1:5000", "http://127.0.0.1:5000/p.jpg"),
            "127.0.0.1:5000:127.0.0.1:5000");
  struct Refused {
    const char* rule;
    const char* portal;
    const char* photo;
  };
  const Refused refused[] = {
      {"loopback", "http://127.0.0.1:5000", "http://127.0.0.1:5000/p.jpg"},
      {"loopback other than 127.0.0.1", "http://127.0.0.2", "http://127.0.0.2/p.jpg"},
      {"private", "https://192.168.1.10", "https://192.168.1.10/p.jpg"},
      {"link-local", "https://169.254.169.254", "http://169.254.169.254/latest"},
      {"shared space", "https://100.64.0.1", "https://100.64.0.1/p.jpg"},
      {"unique local", "https://[fd00::1]", "https://[fd00::1]/p.jpg"},
      {"mapped loopback", "https://[::ffff:127.0.0.1]", "https://[::ffff:127.0.0.1]/p.jpg"},
      {"another host", "https://8.8.8.8", "https://8.8.4.4/p.jpg"},
      {"not http", "https://8.8.8.8", "file:///etc/passwd"},
      {"a user", "https://8.8.8.8", "https://a:b@8.8.8.8/p.jpg"},
      {"localhost by name", "https://localhost", "https://localhost/p.jpg"},
  };
  for (const Refused& r : refused) {
    // The row is picked by its text, so rewording it would silently move it to the default rule.
    // Under the test rule it shows that the loopback allowance does not reach 127.0.0.2.
    const PendrixAddressRule& rule = std::string_view(r.rule) == "loopback other than 127.0.0.1" ? tests : production;
    auto pin = PinPhotoRequest(rule, r.portal, r.photo);
    EXPECT_FALSE(pin) << r.rule << ": " << (pin ? *pin : "");
  }
}

}  // namespace
}  // namespace vorn::backend
