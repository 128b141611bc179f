// The over-the-air updater against a stand-in service on loopback: releases signed by the
// real signing code, tar.zst archives made here, slots and the executable in a temporary
// root, the reboot replaced by a counter.
#include "backend/ota/ota_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/appliance_dashboard.hpp"
#include "backend/ota/ota_offer.hpp"
#include "backend/ota/ota_slots.hpp"
#include "backend/users/forensic_vault.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/file_lock.hpp"
#include "files/read_file.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "support/outside_services.hpp"
#include "updates/install_state.hpp"
#include "updates/signing_keys.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using vorn::testing::OutsideServices;

// The content the executable has before any update. Tests compare against it to tell whether a
// refused offer left the file alone.
constexpr std::string_view OldExe = "#!/bin/sh\necho old release\n";
constexpr std::string_view Latest = "/api/v1/ota/latest";

OutsideServices::Answer bytes(int status, std::string body, std::string type = "application/octet-stream") {
  OutsideServices::Answer a;
  a.status = status;
  a.contentType = std::move(type);
  a.body = std::move(body);
  return a;
}

// Merges the error output into the normal output and gives up after 120 s, so a tool that hangs
// fails the test instead of stalling it.
Status run(const std::string& script) {
  return process::Check(process::Command("/bin/sh", {"-c", script}).combineOutput().run(tasks::Context().withTimeout(120s)));
}

// Writes a tar stream of `entries` (JSON: kind file|dir|symlink|hardlink|chr, name, content
// or zeros, target) compressed with zstd to `out`.
constexpr std::string_view TarWriter = R"PY(
import io, json, sys, tarfile
class Zeros(io.RawIOBase):
    def __init__(self, n): self.n = n
    def readable(self): return True
    def readinto(self, b):
        k = min(len(b), self.n); b[:k] = bytes(k); self.n -= k; return k
t = tarfile.open(fileobj=sys.stdout.buffer, mode='w|')
for e in json.loads(sys.argv[1]):
    ti = tarfile.TarInfo(e['name']); ti.mode = 0o755
    kind = e['kind']
    if kind == 'file':
        if 'zeros' in e:
            ti.size = e['zeros']; t.addfile(ti, io.BufferedReader(Zeros(ti.size)))
        else:
            data = e.get('content', '').encode(); ti.size = len(data); t.addfile(ti, io.BytesIO(data))
        continue
    ti.type = {'dir': tarfile.DIRTYPE, 'symlink': tarfile.SYMTYPE, 'hardlink': tarfile.LNKTYPE, 'chr': tarfile.CHRTYPE}[kind]
    ti.linkname = e.get('target', ''); ti.devmajor = 1; ti.devminor = 3
    t.addfile(ti)
t.close()
)PY";

// Runs the real updater inside a dashboard on a temporary root. A test publishes a release with
// offer(), runs one cycle with check(), then looks at the executable, the slot files, the audit
// log and the reboot counter. The reboot happens on a task of its own, so its count is read
// through waitReboots() wherever one is expected.
class OTA : public ::testing::Test {
 protected:
  // The old executable is written before the services start. restart() uses server_ and key_,
  // which is fine here because all members are built before the constructor's body runs.
  OTA() : key_(d_.root) {
    d_.root.write(paths::Executable, OldExe, 0755);
    restart();
  }

  // Rebuilds the services on the same root, so files written earlier survive as they would over a
  // restart. adjust runs last and can override any of the values set here.
  void restart(std::function<void(OTAUpdaterSettings&)> adjust = {}) {
    d_.restart([&](ServicesSettings& s) {
      s.ota.sys = &d_.sys;
      // The extra slashes are deliberate: the updater must trim them, or its requests would miss
      // the path the service answers on.
      s.ota.env.url = server_.http() + std::string(Latest) + "//";
      s.ota.env.publicKey = crypto::Base64Encode(key_.publicKey());
      s.ota.exportsWait = 2s;
      // Short enough for a test to wait for; the event still announces 5 s, as that text does not
      // follow this setting.
      s.ota.rebootCountdown = 10ms;
      s.ota.reboot = [this](const tasks::Context&) {
        reboots_++;
        return Status{};
      };
      if (adjust) adjust(s.ota);
    });
  }
  // Looks the updater up on each call, so tests reach the current one after restart().
  OTAUpdater& updater() { return *d_.services->ota; }
  std::string root() const { return d_.root.path(paths::OtaDir); }
  std::string exe() const { return d_.root.path(paths::Executable); }
  std::string build(const std::string& rel) const { return d_.root.path("/build/" + rel); }

  // A real archive made by tar from a folder holding the executable `content`.
  std::string archiveOf(const std::string& name, std::string_view content) {
    const std::string dir = build(name + ".d");
    fs::create_directories(dir);
    d_.root.write("/build/" + name + ".d/korvel-vorn", content, 0755);
    const std::string out = build(name + ".tar.zst");
    // With -C the archive holds the bare name korvel-vorn at its top level, which is where the
    // updater looks for the executable.
    EXPECT_TRUE(run("tar --zstd -cf '" + out + "' -C '" + dir + "' korvel-vorn").ok());
    return out;
  }
  // Builds archives with entries that tar would not readily produce, such as climbing names or a
  // device node, by writing the headers from Python.
  std::string craftedArchive(const std::string& name, const json::Value& entries) {
    const std::string out = build(name + ".tar.zst");
    fs::create_directories(fs::path(out).parent_path());
    const std::string script = d_.root.write("/build/tar.py", TarWriter);
    // The JSON is passed inside single quotes, so no entry may contain a single quote.
    EXPECT_TRUE(run("python3 '" + script + "' '" + json::Encode(entries) + "' | zstd -q -c > '" + out + "'").ok());
    return out;
  }
  // The file carries the executable's own name and no .tar.zst ending, which makes offer() publish
  // it as a direct download.
  std::string bare(const std::string& name, std::string_view content) {
    return d_.root.write("/build/" + name + "/korvel-vorn", content, 0755);
  }

  // Signs `file` and offers it; the answer's fields follow the signed ones unless `edit`
  // changes them.
  void offer(const std::string& file, std::uint64_t seq, std::string version = "68",
             const std::string& component = "backend", const std::string& channel = "stable",
             std::function<void(json::Value&)> edit = {}, const vorn::testing::SigningKey* signer = nullptr) {
    // Without a signer the fixture's key is used, the one whose public half restart() gave the
    // updater. These ASSERTs leave only offer(), so the calling test continues after a failure
    // here.
    auto env = (signer ? *signer : key_).sign(file, component, channel, seq);
    ASSERT_TRUE(env) << env.error().text();
    auto e = json::Parse(*env);
    ASSERT_TRUE(e);
    auto content = files::ReadFile(file, 1 << 30);
    ASSERT_TRUE(content);
    // The sequence is part of the path, so releases do not overwrite each other: r5.tar.zst at
    // sequence 5 is served as /dl/5/r5.tar.zst. Tests that replace a download rely on this form.
    const std::string path = "/dl/" + std::to_string(seq) + "/" + fs::path(file).filename().string();
    // The file's ending decides which of the two URLs is filled; the other stays empty.
    const bool archive = file.ends_with(".tar.zst");
    json::Value a = json::Object()
                        .always("updateAvailable", true)
                        .always("channel", channel)
                        .always("sequence", seq)
                        .always("version", version)
                        .always("downloadUrl", archive ? "" : server_.http() + path)
                        .always("archiveUrl", archive ? server_.http() + path : "")
                        .always("sha256", crypto::Sha256Hex(*content))
                        .always("manifestBase64", (*e)["manifest"].get<std::string>())
                        .always("signature", (*e)["signature"].get<std::string>())
                        .value();
    // Runs after signing, so a changed field disagrees with the signed manifest, which is the
    // mismatch the refusal tests need.
    if (edit) edit(a);
    server_.answer(std::string(Latest), bytes(200, json::Encode(a), "application/json"));
    server_.answer(path, bytes(200, *content));
  }

  // The trigger name given here is the one the audit row of a staged release must repeat.
  OTAUpdater::Cycle check() { return updater().checkAndApplyOTA(tasks::Context().withTimeout(60s), "background-15m", true); }
  // Follows the link when the path is a symlink, so this is what would actually start. An
  // unreadable file gives a marker text, and a comparison then fails with something legible.
  std::string exeContent() const {
    auto c = files::ReadFile(exe(), 1 << 20);
    return c ? *c : "<unreadable>";
  }
  std::string slotFile(const std::string& name) const {
    auto c = files::ReadFile(root() + "/" + name, 64);
    return c ? *c : "<missing>";
  }
  // Polls for up to 20 s, 2000 rounds of 10 ms, and returns as soon as the count is reached.
  bool waitReboots(int n) {
    for (int i = 0; i < 2000 && reboots_ < n; i++) std::this_thread::sleep_for(10ms);
    return reboots_ >= n;
  }
  // Searches the latest 500 rows at most, far more than a test here writes.
  std::vector<AuditLogEntry> audit(const std::string& action) {
    std::vector<AuditLogEntry> out;
    auto rows = d_.services->vault->listAuditLogs(500);
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows)
        if (r.action == action) out.push_back(r);
    return out;
  }

  std::atomic<int> reboots_{0};  // first: the updater's reboot task counts until it is joined
  // Declared before key_, which is built from its root.
  testing::ApplianceDashboard d_;
  OutsideServices server_;
  vorn::testing::SigningKey key_;
};

TEST(OTASettings, DefaultsAndTrimming) {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  OTASettings s;
  EXPECT_EQ(currentOTAChannel(s), "stable");
  // Only surrounding whitespace is forgiven: an unknown name or a different case falls back to
  // stable.
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {" beta\n", "beta"}, {"stable", "stable"}, {"nightly", "stable"}, {"BETA", "stable"}}) {
    s.channel = given;
    EXPECT_EQ(currentOTAChannel(s), want) << given;
  }
  EXPECT_EQ(otaEndpointURL(s), "https://ota.korvelvorn.app/api/v1/ota/latest");
  // Surrounding spaces and all trailing slashes are removed, while the path itself stays.
  s.url = " http://127.0.0.1:9/x// ";
  EXPECT_EQ(otaEndpointURL(s), "http://127.0.0.1:9/x");
  EXPECT_EQ(otaRootDir(sys, s), sys.path(paths::OtaDir));

  // Three sources in rising priority: the built-in 67, then the release file, then the setting.
  // Each is trimmed, and each step here adds the next one.
  EXPECT_EQ(configuredOTAVersion(sys, s), "67");
  root.write(paths::BackendReleaseFile, " 71\n");
  EXPECT_EQ(configuredOTAVersion(sys, s), "71");
  s.currentVersion = " 72 ";
  EXPECT_EQ(configuredOTAVersion(sys, s), "72");

  auto none = loadOTAPublicKey(sys, s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "OTA Ed25519 public key unavailable");
  const std::string key(32, 'k');
  // The key file holds Base64 with a line end, and the decoded key must be exactly 32 bytes.
  root.write(paths::UpdatePublicKey, crypto::Base64Encode(key) + "\n");
  EXPECT_EQ(loadOTAPublicKey(sys, s).value(), key);
  s.publicKey = crypto::Base64Encode(std::string(31, 'x'));  // too short: the file is used
  EXPECT_EQ(loadOTAPublicKey(sys, s).value(), key);
}

TEST_F(OTA, InstallsAnArchiveIntoTheInactiveSlotAndRebootsGracefully) {
  // Subscribes before the check, so that the reboot event is already queued for this reader
  // whenever it is sent.
  auto events = updater().subscribe();
  // Sequence 5 and version 68 are separate values: the sequence orders releases and ends up in
  // boot_pending, the version is only what is shown and reported.
  offer(archiveOf("r5", "new release 5"), 5, "68");
  auto c = check();
  ASSERT_TRUE(c.outcome.ok()) << c.status.lastError;
  // With no slot files, slot_a counts as active, so the first update goes to slot_b.
  EXPECT_EQ(c.status.activeSlot, "slot_b");
  EXPECT_EQ(c.status.previousSlot, "slot_a");
  EXPECT_EQ(c.status.currentVersion, "68");
  EXPECT_EQ(c.status.availableVersion, "68");
  EXPECT_FALSE(c.status.updating);
  // The executable's path becomes a link into the active slot, so a later switch only has to
  // replace the link.
  EXPECT_EQ(fs::read_symlink(exe()).string(), root() + "/slot_b/korvel-vorn");
  EXPECT_EQ(exeContent(), "new release 5");
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(slotFile("active_slot"), "slot_b\n");
  EXPECT_EQ(slotFile("previous_slot"), "slot_a\n");
  EXPECT_EQ(slotFile("boot_pending"), "5\n");
  // The executable it replaced is kept in the previous slot, whole and executable.
  EXPECT_EQ(*files::ReadFile(root() + "/slot_a/korvel-vorn", 64), OldExe);
  EXPECT_EQ(fs::status(root() + "/slot_a/korvel-vorn").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The request asked with the version configured before the switch.
  ASSERT_EQ(server_.count(std::string(Latest)), 1);
  EXPECT_EQ(server_.calls()[0].target, std::string(Latest) + "?channel=stable&current_version=67");

  // The event is expected before the reboot, so once the reboot has been counted it should already
  // be waiting in the queue.
  ASSERT_TRUE(waitReboots(1));
  auto event = events->next(tasks::Context().withTimeout(10s));
  ASSERT_TRUE(event);
  auto e = json::Parse(*event);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["type"], "ota_reboot");
  EXPECT_EQ((*e)["message"], "System updating & rebooting in 5s...");
  EXPECT_EQ((*e)["countdownSec"], 5);
  // Checks the encoded text as well as the values, as it fixes the order of the keys.
  EXPECT_EQ(json::Encode(*e).rfind("{\"countdownSec\":5,\"message\":", 0), 0u);

  auto staged = audit("ota_staged");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].actor, "system");
  EXPECT_EQ(staged[0].target, "slot_b");
  EXPECT_NE(staged[0].detailsJson.find("\"triggerSource\":\"background-15m\""), std::string::npos);
  // The audit row holds the digest of the downloaded archive, not that of the executable unpacked
  // from it.
  EXPECT_EQ(staged[0].sha256Hash, crypto::Sha256Hex(*files::ReadFile(build("r5.tar.zst"), 1 << 20)));

  // The service keeps offering the same release: the installed version is what it hears
  // now, and the release is refused as installed instead of being switched to again.
  c = check();
  EXPECT_FALSE(c.outcome.ok());
  EXPECT_EQ(server_.calls().back().target, std::string(Latest) + "?channel=stable&current_version=68");
  EXPECT_EQ(fs::read_symlink(exe()).string(), root() + "/slot_b/korvel-vorn");
  EXPECT_EQ(reboots_, 1);

  // The next release refills the slot that ran before; the one running now stays.
  offer(bare("r6", "new release 6"), 6, "69");
  c = check();
  ASSERT_TRUE(c.outcome.ok()) << c.status.lastError;
  EXPECT_EQ(c.status.activeSlot, "slot_a");
  EXPECT_EQ(c.status.previousSlot, "slot_b");
  EXPECT_EQ(exeContent(), "new release 6");
  EXPECT_EQ(*files::ReadFile(root() + "/slot_b/korvel-vorn", 64), "new release 5");
  EXPECT_EQ(updater().status().currentVersion, "69");
  EXPECT_TRUE(waitReboots(2));
}

TEST_F(OTA, ChecksThatFindNothingOrCannotBeReadLeaveTheExecutable) {
  // No update, even with a failing status, is a successful check.
  server_.answer(std::string(Latest), bytes(500, R"({"updateAvailable":false,"extra":1})", "application/json"));
  auto c = check();
  EXPECT_TRUE(c.outcome.ok());
  EXPECT_FALSE(c.status.lastCheckedAt.empty());
  EXPECT_TRUE(c.status.lastError.empty());
  // Kept to show that an unreadable answer does not move the time of the last check.
  const std::string checked = c.status.lastCheckedAt;

  server_.answer(std::string(Latest), bytes(200, "<html>", "text/html"));
  c = check();
  EXPECT_EQ(c.outcome.error().text(), "update metadata unavailable");
  EXPECT_EQ(c.status.lastError, "Update information temporarily unavailable.");
  EXPECT_EQ(c.status.lastCheckedAt, checked);

  // Nothing is expected to listen on this port, so the connection itself fails. That must give a
  // different message from an answer that cannot be read.
  restart([](OTAUpdaterSettings& s) { s.env.url = "http://127.0.0.1:1/api/v1/ota/latest"; });
  c = check();
  EXPECT_EQ(c.outcome.error().text(), "update service unreachable");
  EXPECT_EQ(c.status.lastError, "Could not reach update service. Will retry automatically.");
  EXPECT_FALSE(c.status.lastCheckedAt.empty());
  EXPECT_EQ(exeContent(), OldExe);
  EXPECT_EQ(reboots_, 0);
}

// Every offer here is refused; the executable, the slot files and the live slot stay.
TEST_F(OTA, RefusesForeignReplayedAndMalformedOffers) {
  // A valid key pair that the updater was not given, so the signature is well formed and only its
  // origin is wrong.
  vorn::testing::SigningKey stranger(d_.root, "stranger");
  const auto file = [](std::string_view name, std::string content) {
    return json::Object().always("kind", "file").always("name", name).always("content", content).value();
  };
  // Serves for every entry without content: links, the device node and the folder, the last two
  // with an empty target.
  const auto link = [](std::string_view kind, std::string_view name, std::string_view target) {
    return json::Object().always("kind", kind).always("name", name).always("target", target).value();
  };
  struct Case {
    std::string name;
    std::function<void()> publish;
  };
  std::vector<Case> cases = {
      {"another component", [&] { offer(archiveOf("tv", "tv firmware"), 5, "68", "tv"); }},
      {"another channel", [&] { offer(archiveOf("beta", "beta build"), 5, "68", "backend", "beta"); }},
      {"a stranger's signature", [&] { offer(archiveOf("s", "x"), 5, "68", "backend", "stable", {}, &stranger); }},
      {"an older release replayed",
       [&] {
         fs::create_directories(d_.root.path(paths::InstallDir));
         updates::InstallState st;
         st.sequence = 9;
         // The recorded sequence 9 is higher than the offered 5. The signature on the old release
         // is still valid, so only this comparison can refuse it.
         ASSERT_TRUE(updates::WriteState(d_.root.path(paths::InstallStateFile), st).ok());
         offer(archiveOf("old", "old"), 5);
       }},
      {"an answer digest unlike the signed one",
       [&] { offer(archiveOf("d", "x"), 5, "68", "backend", "stable", [](json::Value& a) { a["sha256"] = std::string(64, 'a'); }); }},
      {"an answer sequence unlike the signed one",
       [&] { offer(archiveOf("q", "x"), 5, "68", "backend", "stable", [](json::Value& a) { a["sequence"] = 6; }); }},
      {"an archive without its URL",
       [&] { offer(archiveOf("u", "x"), 5, "68", "backend", "stable", [](json::Value& a) { a["archiveUrl"] = ""; }); }},
      {"a download that is not 200",
       [&] {
         offer(archiveOf("n", "x"), 5);
         // Replaces the download after offer() with the right bytes under status 203, so the
         // status is the only thing wrong.
         server_.answer("/dl/5/n.tar.zst", bytes(203, *files::ReadFile(build("n.tar.zst"), 1 << 20)));
       }},
      {"a download longer than signed",
       [&] {
         offer(archiveOf("l", "x"), 5);
         // Four bytes follow a complete archive, so a decoder that stops at the archive's end
         // would not notice them.
         server_.answer("/dl/5/l.tar.zst", bytes(200, *files::ReadFile(build("l.tar.zst"), 1 << 20) + "tail"));
       }},
      {"a bare executable with another digest",
       [&] {
         offer(bare("b", "signed bytes"), 5);
         // The same 12 bytes in length as the signed content, so only the digest can tell them
         // apart.
         server_.answer("/dl/5/korvel-vorn", bytes(200, "signed bytez"));
       }},
      {"an archive without the executable", [&] { offer(craftedArchive("empty", json::Value::array({file("README", "hi")})), 5); }},
      {"a symlinked executable",
       [&] { offer(craftedArchive("sym", json::Value::array({link("symlink", "korvel-vorn", "/bin/sh")})), 5); }},
      {"a hard-linked executable",
       [&] {
         // The link points to a regular file in the same archive. The executable must be a file of
         // its own, even when the target is harmless.
         offer(craftedArchive("hard", json::Value::array({file("a", "x"), link("hardlink", "korvel-vorn", "a")})), 5);
       }},
      {"a climbing name",
       [&] { offer(craftedArchive("dots", json::Value::array({file("korvel-vorn", "x"), file("../escape", "x")})), 5); }},
      {"an absolute name",
       [&] { offer(craftedArchive("abs", json::Value::array({file("korvel-vorn", "x"), file("/tmp/escape", "x")})), 5); }},
      {"a device node",
       [&] { offer(craftedArchive("dev", json::Value::array({file("korvel-vorn", "x"), link("chr", "null", "")})), 5); }},
      {"the executable as a folder",
       [&] { offer(craftedArchive("dir", json::Value::array({link("dir", "korvel-vorn", "")})), 5); }},
      {"an archive of too many entries",
       [&] {
         // The executable comes first and is acceptable, so the refusal of these 301 entries has
         // to come from their number.
         json::Value many = json::Value::array({file("korvel-vorn", "x")});
         for (int i = 0; i < 300; i++) many.push_back(file("f" + std::to_string(i), ""));
         offer(craftedArchive("many", many), 5);
       }},
      {"a tar bomb",
       [&] {
         // One byte over the limit once unpacked. Zeros compress to very little, so the size of
         // the download gives no hint and the limit has to hold while unpacking.
         offer(craftedArchive("bomb", json::Value::array({json::Object()
                                                              .always("kind", "file")
                                                              .always("name", "korvel-vorn")
                                                              .always("zeros", MaxSlotExecutable + 1)
                                                              .value()})),
               5);
       }},
  };
  // All cases share one fixture, so each starts by clearing what the one before left behind. The
  // install state matters most: sequence 9 from the replay case would make every later offer of 5
  // look old.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove(d_.root.path(paths::InstallStateFile));
    c.publish();
    auto cycle = check();
    EXPECT_FALSE(cycle.outcome.ok());
    // Every refusal shows the same general message; the reason does not reach the status.
    EXPECT_EQ(cycle.status.lastError, "Could not install update. Keeping current version.");
    EXPECT_EQ(cycle.status.activeSlot, "slot_a");
    // Still a plain file, so the switch to a link never began.
    EXPECT_FALSE(fs::is_symlink(exe()));
    EXPECT_EQ(exeContent(), OldExe);
    EXPECT_FALSE(fs::exists(root() + "/active_slot"));
    EXPECT_FALSE(fs::exists(d_.root.path("/tmp/escape")));
    // Where "../escape" would land if it were unpacked one folder below the updater's directory.
    EXPECT_FALSE(fs::exists(root() + "/escape"));
    // The folder exists only if a case got as far as downloading. A refused download must not
    // leave its partial file behind.
    if (fs::exists(root() + "/downloads"))
      for (const auto& e : fs::directory_iterator(root() + "/downloads"))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
  EXPECT_EQ(reboots_, 0);
  EXPECT_TRUE(audit("ota_staged").empty());
}

TEST_F(OTA, WaitsForTheInstallerAndAPendingInstall) {
  offer(archiveOf("r5", "new"), 5);
  {
    // The scope releases the lock at its end, so the second half meets only the pending install
    // and each reason is shown to be enough alone.
    fs::create_directories(d_.root.path(paths::InstallDir));
    auto held = files::TryLock(d_.root.path(paths::InstallLock));
    ASSERT_TRUE(held);
    EXPECT_FALSE(check().outcome.ok());
  }
  fs::create_directories(d_.root.path(paths::InstallDir));
  updates::InstallState pending;
  pending.pending = true;
  ASSERT_TRUE(updates::WriteState(d_.root.path(paths::InstallStateFile), pending).ok());
  EXPECT_FALSE(check().outcome.ok());
  EXPECT_EQ(exeContent(), OldExe);
  EXPECT_FALSE(fs::exists(root() + "/active_slot"));
}

// A power cut after any step of a switch leaves an executable that starts (the old release
// or the new one, whole), and the next switch never wipes the slot that runs.
TEST_F(OTA, SurvivesACutBetweenAnyTwoSwitchSteps) {
  // Walks the steps by their numeric value, so a step added between these two is covered without a
  // change here.
  for (int cut = int(SwitchStep::Wiped); cut <= int(SwitchStep::SlotFilesWritten); cut++) {
    SCOPED_TRACE("cut after step " + std::to_string(cut));
    // Start each case from release 5 in slot_b, with the old executable in slot_a's place.
    fs::remove_all(root());
    // After the first round this path is a link into the folder just deleted. Removing the link
    // first makes the write below create a plain file instead of following it.
    fs::remove(exe());
    d_.root.write(paths::Executable, OldExe, 0755);
    restart();
    offer(archiveOf("r5", "release five"), 5);
    ASSERT_TRUE(check().outcome.ok());
    // Waits for the reboot before clearing the counter, as a late one would otherwise be counted
    // in the next part.
    ASSERT_TRUE(waitReboots(1));
    reboots_ = 0;

    restart([cut](OTAUpdaterSettings& s) {
      // Returning an error stops the switch right after the chosen step, which leaves the files as
      // a power cut there would.
      s.afterSwitchStep = [cut](SwitchStep done) {
        return int(done) == cut ? Status(Error("power cut")) : Status{};
      };
    });
    offer(bare("r6", "release six"), 6);
    // The outcome is not checked, as it is the state on disk that matters here.
    check();
    const std::string now = exeContent();
    EXPECT_TRUE(now == "release five" || now == "release six") << now;
    EXPECT_TRUE(fs::is_regular_file(exe()));
    EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The switch is a single step: before Switched the old release runs, and from that step on the
    // new one does.
    EXPECT_EQ(now == "release six", cut >= int(SwitchStep::Switched));

    // The next release goes into the slot that does not run, whatever the slot files say.
    restart();
    // A higher sequence than both earlier releases, so it is accepted whether or not the
    // interrupted one was recorded as installed.
    offer(bare("r7", "release seven"), 7);
    ASSERT_TRUE(check().outcome.ok());
    EXPECT_EQ(exeContent(), "release seven");
    // Works out the idle slot from the link and not from the slot files, which may be out of date
    // after the cut.
    const std::string other = fs::read_symlink(exe()).string() == root() + "/slot_a/korvel-vorn" ? "slot_b" : "slot_a";
    // The other slot holds what ran before this update, which shows that the update did not write
    // over the running release.
    EXPECT_EQ(*files::ReadFile(root() + "/" + other + "/korvel-vorn", 64), now);
    EXPECT_TRUE(waitReboots(1));
    reboots_ = 0;
  }
}

TEST_F(OTA, AnActiveSlotFileOfAnyOtherNameCountsAsSlotA) {
  d_.root.write(std::string(paths::OtaDir) + "/active_slot", "slot_c\n");
  EXPECT_EQ(updater().status().activeSlot, "slot_a");
  // Surrounding whitespace is ignored. With slot_b now active, the release below must go to
  // slot_a.
  d_.root.write(std::string(paths::OtaDir) + "/active_slot", " slot_b \n");
  EXPECT_EQ(updater().status().activeSlot, "slot_b");
  offer(bare("r5", "five"), 5);
  ASSERT_TRUE(check().outcome.ok());
  EXPECT_EQ(fs::read_symlink(exe()).string(), root() + "/slot_a/korvel-vorn");
}

TEST_F(OTA, TheRebootWaitsForForensicExports) {
  offer(bare("r5", "five"), 5);
  {
    // Counts as an export in progress until the end of this scope.
    ForensicExports::Running running(*d_.services->exports);
    ASSERT_TRUE(check().outcome.ok());
    // Well past the 10 ms countdown but inside the 2 s that the updater waits for exports, so only
    // the export can be holding the reboot back.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reboots_, 0);
  }
  EXPECT_TRUE(waitReboots(1));
}

TEST_F(OTA, TheBackgroundLoopChecksOnItsTicks) {
  // Ticks every 20 ms, so the second request, which shows that the loop repeats, comes quickly.
  restart([](OTAUpdaterSettings& s) { s.checkEvery = 20ms; });
  server_.answer(std::string(Latest), bytes(200, R"({"updateAvailable":false})", "application/json"));
  {
    // Leaving the scope ends the group and the loop with it; the count is taken afterwards.
    tasks::Group group;
    StartOTAUpdater(group, d_.services->ota);
    EXPECT_TRUE(server_.waitFor(std::string(Latest), 2));
  }
  const int after = server_.count(std::string(Latest));
  // Time enough for five more ticks, had the loop still been running.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.count(std::string(Latest)), after);
}

TEST_F(OTA, RebootsThroughSystemctlOrTheRebootProgram) {
  const platform::System sys = d_.root.system();
  // At first only the reboot program exists, so it is the one used. Once systemctl is there as
  // well it is preferred, and the reboot program's count stays at one.
  vorn::testing::FakeProgram reboot(d_.root, paths::RebootProgram);
  ASSERT_TRUE(runLinuxReboot(sys, tasks::Context().withTimeout(30s)).ok());
  EXPECT_EQ(reboot.calls().size(), 1u);
  vorn::testing::FakeProgram systemctl(d_.root, paths::Systemctl);
  ASSERT_TRUE(runLinuxReboot(sys, tasks::Context().withTimeout(30s)).ok());
  EXPECT_EQ(systemctl.callLines(), std::vector<std::string>{"reboot"});
  EXPECT_EQ(reboot.calls().size(), 1u);
}

// The queue holds eight messages and drops the newest when full, so a slow reader keeps the oldest
// ones in order. Taking one out makes room for one more.
TEST(OTAEvents, AFullQueueLosesNewMessages) {
  OTAEventQueue q;
  for (int i = 0; i < 8; i++) EXPECT_TRUE(q.offer(std::to_string(i)));
  EXPECT_FALSE(q.offer("lost"));
  EXPECT_EQ(q.next(tasks::Context()).value(), "0");
  EXPECT_TRUE(q.offer("8"));
  auto [ctx, stop] = tasks::Context().withCancel();
  for (int i = 1; i <= 8; i++) EXPECT_EQ(q.next(ctx).value(), std::to_string(i));
  // With the queue empty, next() would wait for a message; a stopped context makes it return
  // without one.
  stop.request_stop();
  EXPECT_FALSE(q.next(ctx));
}

TEST_F(OTA, RoutesAnswerTheStatusAndLetOnlyAdministratorsCheck) {
  auto status = d_.call("GET", "/api/ota/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.get("Cache-Control"), "no-store");
  // Compares the start of the body as text, which also fixes the order of the fields. The rest is
  // left open because it changes with the state.
  EXPECT_EQ(status.body.rfind(R"({"activeSlot":"slot_a","previousSlot":"slot_b","currentVersion":"67","channel":"stable","updating":false)", 0), 0u)
      << status.body;

  server_.answer(std::string(Latest), bytes(200, R"({"updateAvailable":false})", "application/json"));
  EXPECT_EQ(d_.call("POST", "/api/ota/check", "", "", false).status, 403);
  auto checked = d_.call("POST", "/api/ota/check");
  EXPECT_EQ(checked.status, 200);
  auto rows = audit("ota_manual_check");
  // Exactly one row: the call refused with 403 just before left none.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "system");
  EXPECT_EQ(rows[0].detailsJson, R"({"source":"settings"})");

  server_.answer(std::string(Latest), bytes(200, "nope", "text/plain"));
  auto failed = d_.call("POST", "/api/ota/check");
  // A failed check gives 502 with the readable message, so the settings page has something to
  // show.
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("Update information temporarily unavailable."), std::string::npos);

  ASSERT_EQ(d_.call("POST", "/api/rbac/users", R"({"username":"guard","role":"GUARD_VIEW","password":"guard pass 1"})").status, 200);
  auto in = d_.call("POST", "/api/rbac/login", R"({"username":"guard","password":"guard pass 1"})");
  std::string cookie;
  // Keeps only the name and value, up to the first semicolon, since a request does not send back
  // the cookie's attributes.
  for (std::string_view c : in.headers.values("Set-Cookie"))
    if (c.rfind("korvel_vorn_user=", 0) == 0) cookie = std::string(c.substr(0, c.find(';')));
  ASSERT_FALSE(cookie.empty());
  // Taken before the guard's call to show that the refusal comes before the update service is
  // asked.
  const int asked = server_.count(std::string(Latest));
  EXPECT_EQ(d_.call("POST", "/api/ota/check", "", cookie).status, 403);
  EXPECT_EQ(server_.count(std::string(Latest)), asked);
}

TEST_F(OTA, ASecondCheckWhileOneRunsAnswersAtOnce) {
  server_.answer(std::string(Latest), bytes(200, R"({"updateAvailable":false})", "application/json"));
  // The service now receives requests but does not answer them, so the first check stays in
  // progress.
  server_.hold();
  std::thread first([&] { check(); });
  // Once the request has arrived, the first check is certain to be running when the second is
  // made.
  ASSERT_TRUE(server_.waitFor(std::string(Latest), 1));
  auto second = d_.call("POST", "/api/ota/check");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("\"updating\":true"), std::string::npos) << second.body;
  // Must come before the join, as the first check cannot finish until it has its answer.
  server_.release();
  first.join();
}

TEST_F(OTA, TheEventStreamGreetsThenCarriesTheRebootWarning) {
  http::ClientRequest req;
  req.url = "http://" + d_.host + "/api/ota/events";
  std::string seen;
  // Guards seen, which the reader thread extends while this thread searches it.
  std::mutex mu;
  std::condition_variable cv;
  auto [ctx, stop] = tasks::Context().withCancel();
  // The thread gets its own copy of the context; stopping it later is what ends the request.
  std::thread reader([&, ctx = ctx] {
    (void)http::Client().send(ctx, req, [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      seen += chunk;
      cv.notify_all();
      return Status{};
    });
  });
  // Searches all the text received so far, as one event may arrive split over several chunks.
  // Gives up after 20 s.
  auto waitFor = [&](std::string_view text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return seen.find(text) != std::string::npos; });
  };
  // The greeting shows that the stream is open, so the warning sent by the check below cannot come
  // too early for it.
  ASSERT_TRUE(waitFor(": ota-connected\n\n"));
  offer(bare("r5", "five"), 5);
  ASSERT_TRUE(check().outcome.ok());
  EXPECT_TRUE(waitFor("data: {\"countdownSec\":5,\"message\":\"System updating \\u0026 rebooting in 5s...\"")) << seen;
  EXPECT_TRUE(waitFor("\"type\":\"ota_reboot\"}\n\n"));
  // The stream stays open after the warning, so the request has to be stopped before the reader
  // can be joined.
  stop.request_stop();
  reader.join();
}

}  // namespace
}  // namespace vorn::backend
