#include "storageadmin/camera_config.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/file_lock.hpp"
#include "storageadmin/helper_fixture.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;
using Calls = std::vector<std::string>;

const std::string Url = "rtsp://admin:s3cret@10.0.0.2:554/Streaming/101?transport=tcp";
const std::string Unit = "korvel-vorn-record@front.service";

// A camera change as a request would carry it, checked the way the helper checks it.
Camera decodeCamera(const std::string& object, bool* valid = nullptr) {
  auto r = decodeRequest(R"({"code":"0123456789abcdef01234567","camera":)" + object + "}");
  EXPECT_TRUE(r.ok()) << object;
  if (!r || !r->camera) return {};
  if (valid) *valid = r->Valid();
  return *r->camera;
}

// Machine states a case starts from.
enum class Setup { None, DanglingRtsp, StaleConf, RtspIsFolder, PolicyIsLink };

struct CameraCase {
  const char* label;
  Setup setup;
  std::vector<std::string> before;  // earlier changes, each of which must succeed
  std::string camera;
  std::string systemctl;  // body of the fake for the change under test
  bool ok;
  std::string message;
  Files files;  // the cameras folder afterwards
  Calls calls;  // systemctl during the change under test
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.label; }

class CameraTable : public HelperMachine, public ::testing::WithParamInterface<CameraCase> {};

const std::string Create = R"({"name":"front","rtsp":")" + Url + R"("})";
const std::string CreateWithSettings =
    R"({"name":"front","rtsp":")" + Url + R"(","recordingWindow":"22:00-06:00","retentionDays":30})";
const std::string MarkNotInstalled = R"({"name":"front","editInstallation":true,"notInstalled":true})";
const std::string Policy = R"({"name":"front","editPolicy":true,"recordingWindow":"08:00-18:00","retentionDays":5})";
const std::string Conf = "VORN_RECORD_WINDOW=22:00-06:00\nVORN_RETENTION_DAYS=30\n";
const std::string Stale = "VORN_RETENTION_DAYS=3\n";
const std::string FailOn(const char* verb) { return std::string("[ \"$1\" = ") + verb + " ] && exit 1\nexit 0"; }

TEST_P(CameraTable, WritesExactlyItsFilesAndUnits) {
  const CameraCase& c = GetParam();
  switch (c.setup) {
    case Setup::None: break;
    case Setup::DanglingRtsp:
      std::filesystem::create_directories(root_.path(paths::CamerasDir));
      std::filesystem::create_symlink("/nonexistent", root_.path(paths::CamerasDir) + "/front.rtsp");
      break;
    case Setup::StaleConf: root_.write(std::string(paths::CamerasDir) + "/front.conf", Stale, 0600); break;
    case Setup::RtspIsFolder:
      root_.write(std::string(paths::CamerasDir) + "/front.rtsp/kept", "x", 0600);
      root_.write(std::string(paths::CamerasDir) + "/front.conf", Stale, 0600);
      break;
    case Setup::PolicyIsLink:
      // Followed, it would copy the camera's credentials into its settings.
      root_.write(std::string(paths::CamerasDir) + "/front.rtsp", Url + "\n", 0600);
      std::filesystem::create_symlink("front.rtsp", root_.path(paths::CamerasDir) + "/front.policy");
      break;
  }
  const auto ctx = tasks::Context::background().withTimeout(10s);
  for (const auto& b : c.before) {
    const Result r = configureCamera(sys_, ctx, decodeCamera(b));
    ASSERT_TRUE(r.ok) << b << ": " << r.message;
  }
  if (!c.systemctl.empty()) systemctl_.setBody(c.systemctl);
  (void)newSystemctlCalls();

  bool valid = false;
  const Camera camera = decodeCamera(c.camera, &valid);
  ASSERT_TRUE(valid) << c.camera;
  const Result r = configureCamera(sys_, ctx, camera);
  EXPECT_EQ(r.message, c.message);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_FALSE(r.denied);
  EXPECT_EQ(listing(paths::CamerasDir), c.files);
  EXPECT_EQ(newSystemctlCalls(), c.calls);
  if (!c.files.empty() && c.setup == Setup::None) {
    EXPECT_EQ(lstatOf(paths::CamerasDir).st_mode & 07777, 0700u);
  }
  // Root's files, readable by root only; no temporary file left behind.
  for (const auto& [name, content] : c.files) {
    const struct stat st = lstatOf(std::string(paths::CamerasDir) + "/" + name);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, CameraTable,
    ::testing::Values(
        CameraCase{"CreatesWithSourceOnly", Setup::None, {}, Create, "", true,
                   "Camera saved and recorder started. Open Live View to check the feed.",
                   {{"front.rtsp", Url + "\n"}}, {"enable --now " + Unit}},
        CameraCase{"CreatesWithSettings", Setup::None, {}, CreateWithSettings, "", true,
                   "Camera saved and recorder started. Open Live View to check the feed.",
                   {{"front.conf", Conf}, {"front.rtsp", Url + "\n"}}, {"enable --now " + Unit}},
        CameraCase{"CreatesWithRetentionOnly", Setup::None, {},
                   R"({"name":"front","rtsp":"RTSP://10.0.0.2/live","retentionDays":0})", "", true,
                   "Camera saved and recorder started. Open Live View to check the feed.",
                   {{"front.conf", "VORN_RECORD_WINDOW=\nVORN_RETENTION_DAYS=0\n"}, {"front.rtsp", "RTSP://10.0.0.2/live\n"}},
                   {"enable --now " + Unit}},
        CameraCase{"SecondCreationRefused", Setup::None, {Create}, R"({"name":"front","rtsp":"rtsp://10.0.0.9/x"})", "",
                   false, "That camera ID is already in use or its configuration is inaccessible.",
                   {{"front.rtsp", Url + "\n"}}, {}},
        CameraCase{"DanglingLinkIsInUse", Setup::DanglingRtsp, {}, Create, "", false,
                   "That camera ID is already in use or its configuration is inaccessible.",
                   {{"front.rtsp", "-> /nonexistent"}}, {}},
        CameraCase{"StaleSettingsRefuseNewSettings", Setup::StaleConf, {}, CreateWithSettings, "", false,
                   "Unable to save recording settings. Check for an existing camera configuration.",
                   {{"front.conf", Stale}}, {}},
        CameraCase{"StaleSettingsStayWithoutNewOnes", Setup::StaleConf, {}, Create, "", true,
                   "Camera saved and recorder started. Open Live View to check the feed.",
                   {{"front.conf", Stale}, {"front.rtsp", Url + "\n"}}, {"enable --now " + Unit}},
        CameraCase{"RecorderThatDoesNotStartKeepsFiles", Setup::None, {}, CreateWithSettings, "exit 1", false,
                   "Camera saved, but the recorder did not confirm startup. Check the camera service before retrying.",
                   {{"front.conf", Conf}, {"front.rtsp", Url + "\n"}}, {"enable --now " + Unit}},
        CameraCase{"SourceChange", Setup::None, {Create},
                   R"({"name":"front","editSource":true,"rtsp":"rtsp://10.0.0.3/live"})", "", true,
                   "Camera source saved.", {{"front.rtsp", "rtsp://10.0.0.3/live\n"}}, {"try-restart " + Unit}},
        CameraCase{"SourceChangeOfUnknownCamera", Setup::None, {},
                   R"({"name":"front","editSource":true,"rtsp":"rtsp://10.0.0.3/live"})", "", false,
                   "Camera ID was not found.", {}, {}},
        CameraCase{"SourceChangeWithoutRestart", Setup::None, {Create},
                   R"({"name":"front","editSource":true,"rtsp":"rtsp://10.0.0.3/live"})", FailOn("try-restart"), false,
                   "Camera source saved, but the recorder did not confirm restart.",
                   {{"front.rtsp", "rtsp://10.0.0.3/live\n"}}, {"try-restart " + Unit}},
        CameraCase{"PolicyKeepsOnlyTheInstallationMark", Setup::None, {CreateWithSettings, MarkNotInstalled, Policy},
                   R"({"name":"front","editPolicy":true,"retentionDays":7})", "", true, "Recording settings saved.",
                   {{"front.conf", Conf},
                    {"front.policy", "VORN_RECORD_WINDOW=\nVORN_RETENTION_DAYS=7\nVORN_CAMERA_NOT_INSTALLED=1\n"},
                    {"front.rtsp", Url + "\n"}},
                   {"try-restart " + Unit}},
        CameraCase{"PolicyOfUnknownCamera", Setup::None, {}, Policy, "", false, "Camera ID was not found.", {}, {}},
        CameraCase{"InstallationWithoutPolicyFile", Setup::None, {Create}, MarkNotInstalled, "", true,
                   "Camera installation status saved.",
                   {{"front.policy", "VORN_CAMERA_NOT_INSTALLED=1\n"}, {"front.rtsp", Url + "\n"}},
                   {"try-restart " + Unit, "start " + Unit}},
        CameraCase{"InstallationReplacesItsLineOnly", Setup::None, {Create, MarkNotInstalled, Policy},
                   R"({"name":"front","editInstallation":true,"notInstalled":false})", "", true,
                   "Camera installation status saved.",
                   {{"front.policy", "VORN_RECORD_WINDOW=08:00-18:00\nVORN_RETENTION_DAYS=5\nVORN_CAMERA_NOT_INSTALLED=0\n"},
                    {"front.rtsp", Url + "\n"}},
                   {"try-restart " + Unit, "start " + Unit}},
        CameraCase{"InstallationWhoseServiceDoesNotStart", Setup::None, {Create}, MarkNotInstalled, FailOn("start"),
                   false, "Installation status saved, but the camera service could not start.",
                   {{"front.policy", "VORN_CAMERA_NOT_INSTALLED=1\n"}, {"front.rtsp", Url + "\n"}},
                   {"try-restart " + Unit, "start " + Unit}},
        CameraCase{"InstallationWithAPolicyLink", Setup::PolicyIsLink, {}, MarkNotInstalled, "", false,
                   "Camera settings could not be read.",
                   {{"front.policy", "-> front.rtsp"}, {"front.rtsp", Url + "\n"}}, {}},
        CameraCase{"PolicyWithAPolicyLink", Setup::PolicyIsLink, {}, Policy, "", false,
                   "Camera settings could not be read.",
                   {{"front.policy", "-> front.rtsp"}, {"front.rtsp", Url + "\n"}}, {}},
        CameraCase{"Deletion", Setup::None, {CreateWithSettings, Policy}, R"({"name":"front","deleteCamera":true})", "",
                   true, "Camera permanently removed.", {}, {"stop " + Unit, "disable " + Unit}},
        CameraCase{"DeletionOfUnknownCamera", Setup::None, {}, R"({"name":"front","deleteCamera":true})", "exit 5",
                   true, "Camera permanently removed.", {}, {"stop " + Unit, "disable " + Unit}},
        // A removal that fails for another reason than absence: every step still runs.
        CameraCase{"DeletionThatCannotRemoveAFile", Setup::RtspIsFolder, {},
                   R"({"name":"front","deleteCamera":true})", "", false,
                   "The camera could not be removed completely. Check the appliance logs.", {{"front.rtsp", "/"}},
                   {"stop " + Unit, "disable " + Unit}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CameraCheck, AcceptsOnlyTheAllowedFields) {
  const std::string name48(48, 'a');
  const struct {
    std::string camera;
    bool valid;
  } cases[] = {
      {Create, true},
      {R"({"name":")" + name48 + R"(","rtsp":"rtsp://h/x"})", true},
      {R"({"name":")" + name48 + R"(a","rtsp":"rtsp://h/x"})", false},
      {R"({"name":"0-cam","rtsp":"rtsp://h/x"})", true},
      {R"({"name":"Front","rtsp":"rtsp://h/x"})", false},
      {R"({"name":"-front","rtsp":"rtsp://h/x"})", false},
      {R"({"name":"front_1","rtsp":"rtsp://h/x"})", false},
      {R"({"name":"../x","rtsp":"rtsp://h/x"})", false},
      {R"({"name":"","rtsp":"rtsp://h/x"})", false},
      // URLs.
      {R"({"name":"a","rtsp":"RTSP://H/x"})", true},
      {R"({"name":"a","rtsp":"rtsp://h"})", true},
      {R"({"name":"a","rtsp":"rtsp://h:554"})", true},
      {R"({"name":"a","rtsp":"rtsp://:554/x"})", false},
      {R"({"name":"a","rtsp":"rtsp:///x"})", false},
      {R"({"name":"a","rtsp":"http://h/x"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/x#f"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/x#"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/a b"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/a\tb"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/a\u00a0b"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/a\u0085b"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/a\u3000b"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/a\u007fb"})", false},
      {R"({"name":"a","rtsp":"rtsp://h/caf\u00e9"})", true},
      {R"({"name":"a","rtsp":""})", false},
      {R"({"name":"a","rtsp":"rtsp://h/)" + std::string(2048 - 9, 'x') + R"("})", true},
      {R"({"name":"a","rtsp":"rtsp://h/)" + std::string(2049 - 9, 'x') + R"("})", false},
      // Windows and retention.
      {R"({"name":"a","rtsp":"rtsp://h","recordingWindow":"22:00-06:00"})", true},
      {R"({"name":"a","rtsp":"rtsp://h","recordingWindow":"09:00-09:00"})", false},
      {R"({"name":"a","rtsp":"rtsp://h","recordingWindow":"9:00-17:00"})", false},
      {R"({"name":"a","rtsp":"rtsp://h","recordingWindow":"24:00-01:00"})", false},
      {R"({"name":"a","rtsp":"rtsp://h","recordingWindow":"08:00_18:00"})", false},
      {R"({"name":"a","rtsp":"rtsp://h","retentionDays":3650})", true},
      {R"({"name":"a","rtsp":"rtsp://h","retentionDays":3651})", false},
      {R"({"name":"a","rtsp":"rtsp://h","retentionDays":-1})", false},
      {R"({"name":"a","rtsp":"rtsp://h","notInstalled":false})", false},
      // Source changes.
      {R"({"name":"a","editSource":true,"rtsp":"rtsp://h"})", true},
      {R"({"name":"a","editSource":true})", false},
      {R"({"name":"a","editSource":true,"rtsp":"rtsp://h","recordingWindow":"22:00-06:00"})", false},
      {R"({"name":"a","editSource":true,"rtsp":"rtsp://h","retentionDays":1})", false},
      {R"({"name":"a","editSource":true,"editPolicy":true,"rtsp":"rtsp://h","retentionDays":1})", false},
      // Policy changes.
      {R"({"name":"a","editPolicy":true,"retentionDays":0})", true},
      {R"({"name":"a","editPolicy":true,"recordingWindow":"22:00-06:00","retentionDays":1})", true},
      {R"({"name":"a","editPolicy":true,"recordingWindow":"22:00-06:00"})", false},
      {R"({"name":"a","editPolicy":true,"retentionDays":1,"rtsp":"rtsp://h"})", false},
      {R"({"name":"a","editPolicy":true,"retentionDays":1,"notInstalled":true})", false},
      // Installation changes.
      {R"({"name":"a","editInstallation":true,"notInstalled":false})", true},
      {R"({"name":"a","editInstallation":true})", false},
      {R"({"name":"a","editInstallation":true,"notInstalled":true,"rtsp":"rtsp://h"})", false},
      {R"({"name":"a","editInstallation":true,"notInstalled":true,"retentionDays":1})", false},
      {R"({"name":"a","editInstallation":true,"notInstalled":true,"editPolicy":true})", false},
      // Deletions.
      {R"({"name":"a","deleteCamera":true})", true},
      {R"({"name":"a","deleteCamera":true,"deleteRecordings":true})", true},
      {R"({"name":"a","deleteCamera":true,"rtsp":"rtsp://h"})", false},
      {R"({"name":"a","deleteCamera":true,"editSource":true})", false},
      {R"({"name":"a","deleteCamera":true,"retentionDays":0})", false},
      {R"({"name":"a","deleteCamera":true,"notInstalled":false})", false},
      {R"({"name":"A","deleteCamera":true})", false},
  };
  for (const auto& c : cases) {
    bool valid = !c.valid;
    (void)decodeCamera(c.camera, &valid);
    EXPECT_EQ(valid, c.valid) << c.camera;
  }
}

class CameraActions : public HelperMachine {
 protected:
  Result run(const std::string& camera) {
    bool valid = false;
    const Camera c = decodeCamera(camera, &valid);
    EXPECT_TRUE(valid) << camera;
    return configureCamera(sys_, tasks::Context::background().withTimeout(10s), c);
  }
};

TEST_F(CameraActions, BusyLockIsAnsweredAtOnceAndChangesNothing) {
  auto held = files::TryLock(root_.path(paths::CameraConfigLock));
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  const Result r = run(Create);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no waiting on the holder
  EXPECT_EQ(r.message, "Another camera configuration is in progress. Try again shortly.");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(root_.exists(paths::CamerasDir));
  EXPECT_TRUE(systemctl_.calls().empty());
  held->release();
  EXPECT_TRUE(run(Create).ok);
  EXPECT_EQ(lstatOf(paths::CameraConfigLock).st_mode & 07777, 0600u);
}

TEST_F(CameraActions, UnopenableLockIsUnavailable) {
  std::filesystem::create_directories(root_.path(paths::CameraConfigLock) + "/x");
  EXPECT_EQ(run(Create).message, "Camera configuration is unavailable.");
  EXPECT_FALSE(root_.exists(paths::CamerasDir));
}

TEST_F(CameraActions, DeletionRemovesRuntimeAndRecordingsOnBothRoots) {
  ASSERT_TRUE(run(CreateWithSettings).ok);
  const std::string runtime = std::string(paths::CameraRuntimePrefix) + "front";
  root_.write(runtime + "/preview.jpg", "jpeg");
  const std::string onVolume = std::string(paths::RecordingsVolume) + "/korvel-recordings";
  const std::string onDisk = std::string(paths::SharedRecordingsVolume) + "/korvel-recordings";
  for (const auto& base : {onVolume, onDisk}) {
    root_.write(base + "/front/2024-01-01/clip.mp4", "clip");
    root_.write(base + "/back/2024-01-01/clip.mp4", "other camera");
  }
  // A link inside the camera's recordings goes, its target stays.
  root_.write("/outside/keep", "keep");
  std::filesystem::create_symlink(root_.path("/outside"), root_.path(onVolume + "/front/link"));

  // Without deleteRecordings the recordings stay.
  ASSERT_TRUE(run(R"({"name":"front","deleteCamera":true})").ok);
  EXPECT_FALSE(root_.exists(runtime));
  EXPECT_TRUE(root_.exists(onVolume + "/front/2024-01-01/clip.mp4"));
  EXPECT_TRUE(listing(paths::CamerasDir).empty());

  const Result r = run(R"({"name":"front","deleteCamera":true,"deleteRecordings":true})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Camera permanently removed.");
  for (const auto& base : {onVolume, onDisk}) {
    EXPECT_FALSE(root_.exists(base + "/front")) << base;
    EXPECT_TRUE(root_.exists(base + "/back/2024-01-01/clip.mp4")) << base;
  }
  EXPECT_EQ(root_.read("/outside/keep"), "keep");
}

TEST_F(CameraActions, DeletionNeverFollowsALinkedRecordingsFolder) {
  // The shared disk's folder is a link to somewhere else: nothing there is removed, and
  // the answer says the removal was incomplete.
  root_.write("/elsewhere/front/precious", "data");
  std::filesystem::create_directories(root_.path(paths::SharedRecordingsVolume));
  std::filesystem::create_symlink(root_.path("/elsewhere"),
                                  root_.path(std::string(paths::SharedRecordingsVolume) + "/korvel-recordings"));
  const Result r = run(R"({"name":"front","deleteCamera":true,"deleteRecordings":true})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "The camera could not be removed completely. Check the appliance logs.");
  EXPECT_EQ(root_.read("/elsewhere/front/precious"), "data");
}

TEST_F(CameraActions, CreationPreparesTheRecordingsFolderForTheRecorder) {
  ASSERT_TRUE(run(Create).ok);
  const struct stat st = lstatOf(std::string(paths::RecordingsVolume) + "/korvel-recordings");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, RecorderUid);
  EXPECT_EQ(st.st_gid, RecorderGid);
  EXPECT_EQ(findmnt_.callLines(),
            Calls{"-n -o ID --mountpoint " + root_.path(paths::RecordingsVolume)});
}

TEST_F(CameraActions, FailedPreparationWritesNoCameraFile) {
  findmnt_.setBody("exit 1");
  const Result r = run(CreateWithSettings);
  EXPECT_EQ(r.message, "Assign and mount Recording storage before adding a camera.");
  EXPECT_FALSE(root_.exists(paths::CamerasDir));
  EXPECT_TRUE(systemctl_.calls().empty());
}

// Publication: a new file appears by link only where nothing is, a replacement by rename.
class Publication : public HelperMachine {
 protected:
  Publication() { std::filesystem::create_directories(dir_); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".camera-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::string dir_ = root_.path(paths::CamerasDir);
};

TEST_F(Publication, NewFileNeverOverwrites) {
  const std::string dest = dir_ + "/a.rtsp";
  ASSERT_TRUE(publishConfig(dest, "one\n", false));
  EXPECT_EQ(root_.read(std::string(paths::CamerasDir) + "/a.rtsp"), "one\n");
  EXPECT_EQ(lstatOf(std::string(paths::CamerasDir) + "/a.rtsp").st_nlink, 1u);  // the temporary name is gone
  EXPECT_FALSE(publishConfig(dest, "two\n", false));
  EXPECT_EQ(root_.read(std::string(paths::CamerasDir) + "/a.rtsp"), "one\n");
  // Not even through a dangling link.
  std::filesystem::create_symlink(dir_ + "/target", dir_ + "/b.rtsp");
  EXPECT_FALSE(publishConfig(dir_ + "/b.rtsp", "x\n", false));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Publication, ReplacementIsARename) {
  const std::string dest = dir_ + "/a.policy";
  ASSERT_TRUE(publishConfig(dest, "old\n", false));
  std::ifstream reader(dest);  // a reader holding the old file keeps reading it whole
  const ino_t before = lstatOf(std::string(paths::CamerasDir) + "/a.policy").st_ino;
  ASSERT_TRUE(publishConfig(dest, "new\n", true));
  EXPECT_NE(lstatOf(std::string(paths::CamerasDir) + "/a.policy").st_ino, before);
  std::string held;
  std::getline(reader, held);
  EXPECT_EQ(held, "old");
  EXPECT_EQ(root_.read(std::string(paths::CamerasDir) + "/a.policy"), "new\n");
  // A link in the destination's place is replaced itself; its target is untouched.
  root_.write("/outside/file", "outside");
  std::filesystem::create_symlink(root_.path("/outside/file"), dir_ + "/c.policy");
  ASSERT_TRUE(publishConfig(dir_ + "/c.policy", "mine\n", true));
  EXPECT_EQ(root_.read("/outside/file"), "outside");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ + "/c.policy"));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Publication, FailedWritesLeaveNoTemporary) {
  // A destination folder in the way of a rename.
  std::filesystem::create_directories(dir_ + "/d.rtsp/inside");
  EXPECT_FALSE(publishConfig(dir_ + "/d.rtsp", "x\n", true));
  EXPECT_FALSE(publishConfig(dir_ + "/d.rtsp", "x\n", false));
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace vorn::storageadmin
