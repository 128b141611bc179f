// A USB export as the appliance does it: the dashboard's own router in appliance mode, the
// real `korvel-vorn storage-helper` started once per connection as systemd starts it, real
// ffmpeg branding and the real umount. Runs as root inside a private mount namespace: tmpfs
// over /run, /srv and /var/lib, a tmpfs "USB drive", and stand-ins for lsblk (a USB disk)
// and mount (which binds that drive where the helper asks) bound over the real programs.
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "exportusb/volumes.hpp"
#include "http/server.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/mount_namespace.hpp"
#include "support/unix_listener.hpp"
#include "support/missing.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;

// The outer test passes this name to the runner, and its presence tells the two tests which run
// they are in. Its value is then used to check the namespace.
const char* const InnerFlag = "VORN_USB_EXPORT_E2E_NAMESPACE";
const std::string Scratch = "/run/vorn-usb-e2e";
const std::string Drive = Scratch + "/drive";
const std::string Clip = "20260101T000000Z-RUNA-C-000001.mp4";

const std::string Listing =
    R"({"blockdevices":[{"path":"/dev/sdy","type":"disk","tran":"usb","size":64000000,"ro":false,"maj:min":"8:224","model":"Stick","serial":"S7","mountpoints":[null],"children":[)"
    R"({"path":"/dev/sdy1","type":"part","size":64000000,"ro":false,"maj:min":"8:225","fstype":"ext4","uuid":"0f1e2d3c-aaaa-bbbb-cccc-123456789abc","partuuid":"p-2","label":"CLIPS","mountpoints":[null]}]}]})";

// The stream is a temporary, so the file is written and closed before chmod. Setting the mode
// explicitly keeps the umask out of it, which matters for the scripts that need 0755.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty text, not as an error.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks for both traces of an export: a mount point directory left in /run, and an entry in the
// mount table even if its directory was missed. The space before the path ties the match to the
// start of a mountinfo field.
bool exportMountsLeft() {
  for (const auto& e : fs::directory_iterator("/run"))
    if (e.path().filename().string().rfind("korvel-vorn-usb-", 0) == 0) return true;
  return readText("/proc/self/mountinfo").find(" /run/korvel-vorn-usb-") != std::string::npos;
}

TEST(UsbExportEndToEnd, ThroughTheRealHelper) {
  // Without this the inner process would start another inner process.
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for a private mount namespace";
  auto inner = testing::runInPrivateMountNamespace(InnerFlag, "UsbExportEndToEnd.InsidePrivateMountNamespace", 120s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  // An inner test that skips also exits with zero, so the exit status alone would not show that it
  // ran.
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

TEST(UsbExportEndToEnd, InsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  // The variable could be set by hand. The mounts below must not happen unless the process really
  // has a namespace of its own.
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  // Has to come before the other mounts: with shared propagation they would also appear outside
  // this namespace.
  if (!testing::mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE)) GTEST_SKIP() << "mount propagation refused";
  for (const char* dir : {"/run", "/srv", "/var/lib"})
    if (!testing::mountOrNote("tmpfs", dir, "tmpfs", 0, "size=256m")) GTEST_SKIP() << "tmpfs mounts refused";
  // Made after the tmpfs mounts, which would hide anything created under those directories
  // earlier.
  fs::create_directories(Drive);
  fs::create_directories(std::string(paths::RecordingsVolume));
  ASSERT_TRUE(testing::mountOrNote("tmpfs", Drive.c_str(), "tmpfs", 0, "size=64m"));
  ASSERT_TRUE(testing::mountOrNote("tmpfs", std::string(paths::RecordingsVolume).c_str(), "tmpfs", 0, "size=64m"));

  // A short real clip in the recordings volume.
  const std::string clipDir = std::string(paths::RecordingsDir) + "/door";
  fs::create_directories(clipDir);
  // Two seconds of test picture, so the photo asked for at offset 1 lies inside the clip.
  auto made = process::Command("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                                   "-i", "testsrc=size=640x480:rate=15", "-t", "2", "-pix_fmt", "yuv420p",
                                                   "-c:v", "libx264", "-f", "mp4", clipDir + "/" + Clip})
                  .timeout(60s)
                  .run(tasks::Context());
  ASSERT_TRUE(process::Check(made)) << (made ? made->err : made.error().text());

  // The stand-ins, bound over the real programs for this namespace only.
  fs::copy_file("/usr/bin/mount", Scratch + "/real-mount");
  writeText(Scratch + "/listing.json", Listing);
  writeText(Scratch + "/lsblk", "#!/bin/sh\ncat " + Scratch + "/listing.json\n", 0755);
  // The helper calls mount with -i -t TYPE -o OPTIONS -- DEVICE TARGET, which makes the target the
  // eighth argument. The script logs the arguments, then binds the drive there through the copy of
  // the real program, because /usr/bin/mount will by then be this script.
  writeText(Scratch + "/mount", "#!/bin/sh\necho \"$*\" >> " + Scratch + "/mount.log\nexec " + Scratch +
                                    "/real-mount --bind " + Drive + " \"$8\"\n", 0755);
  for (const char* program : {"lsblk", "mount"}) {
    const std::string real = "/usr/bin/" + std::string(program);
    ASSERT_TRUE(testing::mountOrNote((Scratch + "/" + program).c_str(), real.c_str(), nullptr, MS_BIND)) << real;
  }

  auto files = std::make_shared<testing::MemoryFiles>();
  files->add("/index.html", "<!doctype html>");
  files->add("/assets/vorn-mark.png", readText(VORN_SOURCE_DIR "/dashboard/assets/vorn-mark.png"));
  DashboardOptions options;  // the production seam, inside this namespace
  options.stateDirectory = Scratch + "/state";
  // Starts out empty, so any entry found after the exports was left by them.
  fs::create_directories(options.stateDirectory);
  // No Guard: the state directory holds only what an export would leave.
  ServicesSettings settings = ServicesSettingsFor(options, false);
  settings.guard = {};
  options.services = BuildServices(std::move(settings));
  http::Server server(HandlerWithPairing(files, false, nullptr, options));
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().text();
  const std::string base = "http://" + *addr;
  // The first router build configures the branding mark through the recordings rows.
  (void)testing::curl({base + "/api/recordings/cameras"});

  testing::UnixListener helper(std::string(paths::StorageSocket),
                               testing::UnixListener::spawning({VORN_EXECUTABLE, "storage-helper"}));
  ASSERT_TRUE(helper.ok());

  auto drives = testing::curl({base + "/api/recordings/export/usb"});
  ASSERT_EQ(drives.status, 200) << drives.body;
  // Computed by the product's own parser from the same listing, so the test does not depend on how
  // an id is formed.
  const std::string id = exportusb::VolumesFrom(Listing, "")->front().ID;
  EXPECT_EQ(drives.body, R"([{"id":")" + id + R"(","name":"CLIPS","size":64000000}])" "\n");

  // The extra text is pasted in as raw JSON and must be empty or begin with a comma: ,"offset":1
  // gives {"volume":"...","format":"jpg","offset":1}. The Origin header repeats the server's own
  // address, which the export route requires.
  auto post = [&](const std::string& format, const std::string& extra) {
    return testing::curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Origin: " + base, "--data-binary",
                          R"({"volume":")" + id + R"(","format":")" + format + "\"" + extra + "}",
                          base + "/api/recordings/door/" + Clip + "/export"});
  };
  auto a = post("mp4", "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"message\":\"Saved to Korvel Vorn OS/Korvel-01.mp4. You can remove the USB drive.\",\"ok\":true}\n");
  a = post("jpg", R"(,"offset":1)");
  EXPECT_EQ(a.status, 200) << a.body;
  const std::string folder = Drive + "/Korvel Vorn OS";
  // An MP4 file begins with a four-byte box size followed by the type ftyp. If the file is
  // missing, substr throws and the test fails there. The photo took number 02, so one count runs
  // across both formats.
  EXPECT_EQ(readText(folder + "/Korvel-01.mp4").substr(4, 4), "ftyp");
  EXPECT_EQ(readText(folder + "/Korvel-02.jpg").substr(0, 3), "\xFF\xD8\xFF");
  // A position of zero means the log starts with this text, so the first mount call had exactly
  // these options and this device.
  EXPECT_EQ(readText(Scratch + "/mount.log").find("-i -t ext4 -o rw,nodev,nosuid,noexec,nosymfollow -- /dev/sdy1 /run/korvel-vorn-usb-"), 0u)
      << readText(Scratch + "/mount.log");
  EXPECT_FALSE(exportMountsLeft());
  for (const auto& e : fs::directory_iterator(options.stateDirectory)) ADD_FAILURE() << "left behind: " << e.path();

  // A dashboard that goes away halfway through the file: nothing on the drive, nothing mounted.
  {
    // Talks to the helper directly in the dashboard's place, as curl could not stop at a chosen
    // byte of this transfer.
    auto fd = net::DialUnix(std::string(paths::StorageSocket), tasks::Context().withTimeout(2s));
    ASSERT_TRUE(fd);
    const std::string req = R"({"role":"","volume":"","code":"","exportRecording":{"volume":")" + id +
                            R"(","format":"mp4","bytes":1000000}})";
    ASSERT_TRUE(net::SendAll(fd->get(), req, tasks::Context().withTimeout(5s)));
    std::string answer;
    char ch;
    // Reads one byte at a time up to the newline that ends the answer. Each byte may take 20 s,
    // since the helper process has to start and mount the drive first.
    while (answer.empty() || answer.back() != '\n') {
      auto n = net::Receive(fd->get(), &ch, 1, tasks::Context().withTimeout(20s));
      ASSERT_TRUE(n && *n == 1);
      answer += ch;
    }
    // An empty message with ok true is the helper's word to start sending the file.
    ASSERT_EQ(answer, "{\"message\":\"\",\"ok\":true}\n");
    // Half of the 1000000 bytes announced. The connection is closed when this block ends.
    ASSERT_TRUE(net::SendAll(fd->get(), std::string(500000, 'x'), tasks::Context().withTimeout(5s)));
  }
  // The next export waits for that helper to finish, and numbers on from the two files.
  a = post("mp4", "");
  // Number 03 and not 04: the broken transfer used up no number.
  EXPECT_EQ(a.body, "{\"message\":\"Saved to Korvel Vorn OS/Korvel-03.mp4. You can remove the USB drive.\",\"ok\":true}\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing. The exact list also
  // shows that no partial file stayed behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Korvel-01.mp4", "Korvel-02.jpg", "Korvel-03.mp4"}));
  EXPECT_FALSE(exportMountsLeft());
  helper.stop();
  server.shutdown();
}

}  // namespace
}  // namespace vorn::backend
