/*
 * Follows an administration request from the socket to the verdict on it: HelperConnection
 * collects the text of one JSON object, decodeRequest turns it into a Request, and Valid and Kind
 * then judge and name it. Decoding and validity are separate steps, so a well-typed request with a
 * forbidden combination still decodes and is refused by Valid, while a wrong type fails earlier.
 * Requests and results are also written out and compared byte for byte, which fixes key order and
 * the rules for leaving fields out. The connection tests use a real socket pair, with a second
 * thread writing where a message may be larger than the socket's buffer.
 */
#include "storageadmin/protocol/request.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "storageadmin/protocol/helper_connection.hpp"

namespace vorn::storageadmin {
namespace {

// 24 hexadecimal digits, the form a code must have. The table below shows 23 digits or a final "g"
// being refused and capital letters accepted; whether the code was really issued plays no part in
// these tests.
const char* const Code = "0123456789abcdef01234567";
const char* const Uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// The kind is expected for refused requests too, so a row with valid set to false still states
// which action names it.
struct ValidCase {
  const char* name;
  std::string json;
  bool valid;
  const char* kind;
};

// Takes the inside of an object without its braces and adds the code as the last key: "reboot":{}
// becomes {"reboot":{},"code":"0123456789abcdef01234567"}. The body must not be empty, because a
// comma follows it, and the code is pasted in without escaping.
std::string withCode(const std::string& body, const std::string& code = Code) {
  return "{" + body + ",\"code\":\"" + code + "\"}";
}

// An action takes phone approval, a code, either or neither. Clearing recordings needs approval
// and refuses a code, a UUID volume needs a code, and the system disk takes either, but for the
// recordings role alone. With "now" set the form of the code is not looked at, so "not a code at
// all" passes, while a schedule needs a well-formed code and a two-digit hour below 24. "storage"
// is also the kind of a request without any action, which is where {} and a null reboot end up.
TEST(RequestValidTest, TableOfShapes) {
  const ValidCase cases[] = {
      // Row 1 and 2: backup and restore, phone-approved only.
      {"backup", R"({"backupConfiguration":true,"phoneApproved":true})", true, "storage"},
      {"backup without approval", R"({"backupConfiguration":true})", false, "storage"},
      {"backup with a code", withCode(R"("backupConfiguration":true,"phoneApproved":true)"), false, "storage"},
      {"backup and restore together", R"({"backupConfiguration":true,"restoreConfiguration":{},"phoneApproved":true})",
       false, "storage"},
      {"restore", R"({"restoreConfiguration":{"schema":1,"hardwareId":")" + std::string(64, 'a') +
                      R"(","cameras":[],"storage":[],"clipMinutes":10,"rebootTime":""},"phoneApproved":true})",
       true, "storage"},
      {"restore of schema 1 only", R"({"restoreConfiguration":{"schema":1},"phoneApproved":true})", false, "storage"},
      {"restore without approval", R"({"restoreConfiguration":{"schema":1,"hardwareId":")" + std::string(64, 'a') +
                                       R"(","cameras":[],"storage":[],"clipMinutes":10,"rebootTime":""}})",
       false, "storage"},
      // Row 4: clip length.
      {"clip 20", R"({"clipSettings":{"minutes":20}})", true, "clip-settings"},
      {"clip 15", R"({"clipSettings":{"minutes":15}})", false, "clip-settings"},
      {"clip with approval", R"({"clipSettings":{"minutes":10},"phoneApproved":true})", false, "clip-settings"},
      // Rows 6, 10, 13: bare switches.
      {"ensure timers", R"({"ensureUpdateTimers":true})", true, "ensure-update-timers"},
      {"console", R"({"openConsole":true})", true, "maintenance-console"},
      {"update check", R"({"checkUpdates":true})", true, "update-check"},
      {"update check with code", withCode(R"("checkUpdates":true)"), false, "update-check"},
      {"console and clear", R"({"openConsole":true,"clearRecordings":true})", false, "clear-recordings"},
      // Row 7: clearing recordings.
      {"clear approved", R"({"clearRecordings":true,"phoneApproved":true})", true, "clear-recordings"},
      {"clear alone", R"({"clearRecordings":true})", false, "clear-recordings"},
      {"clear with code", withCode(R"("clearRecordings":true,"phoneApproved":true)"), false, "clear-recordings"},
      {"clear with wifi", R"({"clearRecordings":true,"phoneApproved":true,"wifi":{}})", false, "clear-recordings"},
      // Row 8 and 17: storage.
      {"system disk approved", R"({"role":"recordings","volume":"--system-disk","phoneApproved":true})", true,
       "storage"},
      {"media system disk approved", R"({"role":"media","volume":"--system-disk","phoneApproved":true})", false,
       "storage"},
      {"uuid approved", std::string(R"({"role":"recordings","volume":")") + Uuid + R"(","phoneApproved":true})",
       false, "storage"},
      {"system disk with code", withCode(R"("role":"recordings","volume":"--system-disk")"), true, "storage"},
      {"media system disk with code", withCode(R"("role":"media","volume":"--system-disk")"), false, "storage"},
      {"media uuid with code", withCode(std::string(R"("role":"media","volume":")") + Uuid + "\""), true, "storage"},
      {"upper-case uuid", withCode(R"("role":"media","volume":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427")"), true,
       "storage"},
      {"other role", withCode(std::string(R"("role":"backups","volume":")") + Uuid + "\""), false, "storage"},
      {"short uuid", withCode(R"("role":"media","volume":"1b4e28ba-2fa1-11d2-883f-0016d3cca42")"), false, "storage"},
      {"uuid with a tail", withCode(std::string(R"("role":"media","volume":")") + Uuid + "x\""), false, "storage"},
      {"code of 23 digits", withCode(R"("role":"recordings","volume":"--system-disk")", "0123456789abcdef0123456"),
       false, "storage"},
      {"code not hexadecimal", withCode(R"("role":"recordings","volume":"--system-disk")", "0123456789abcdef0123456g"),
       false, "storage"},
      {"code in capitals is well formed", withCode(R"("role":"recordings","volume":"--system-disk")",
                                                   "0123456789ABCDEF01234567"),
       true, "storage"},
      {"role without volume", withCode(R"("role":"recordings")"), false, "storage"},
      {"storage without code", R"({"role":"recordings","volume":"--system-disk"})", false, "storage"},
      {"empty request", "{}", false, "storage"},
      // Rows 14 and 15: restart.
      {"restart now", R"({"reboot":{"now":true}})", true, "reboot"},
      {"restart now with any code", R"({"reboot":{"now":true},"code":"not a code at all"})", true, "reboot"},
      {"restart now with time", R"({"reboot":{"now":true,"time":"03:00"}})", false, "reboot"},
      {"restart now approved", R"({"reboot":{"now":true},"phoneApproved":true})", false, "reboot"},
      {"empty reboot object with code", withCode(R"("reboot":{})"), true, "reboot"},
      {"empty reboot object without code", R"({"reboot":{}})", false, "reboot"},
      {"schedule 03:00", withCode(R"("reboot":{"time":"03:00"})"), true, "reboot"},
      {"schedule 24:00", withCode(R"("reboot":{"time":"24:00"})"), false, "reboot"},
      {"schedule 7:30", withCode(R"("reboot":{"time":"7:30"})"), false, "reboot"},
      {"schedule with bad code", withCode(R"("reboot":{"time":"03:00"})", "xyz"), false, "reboot"},
      {"reboot null is absent", withCode(R"("reboot":null)"), false, "storage"},
      // Records whose own checks are not built yet are refused, never accepted; the network
      // records pass their own checks (in the network tests).
      {"restore", R"({"restoreConfiguration":{"schema":1},"phoneApproved":true})", false, "storage"},
      {"reconcile", R"({"reconcileCameras":{"candidates":[{"address":"10.0.0.5"}]}})", true, "reconcile-cameras"},
      {"reconcile with a code", withCode(R"("reconcileCameras":{"candidates":[{"address":"10.0.0.5"}]})"), false,
       "reconcile-cameras"},
      {"export", R"({"exportRecording":{"volume":"v","format":"mp4","bytes":1}})", false, "recording-export"},
      {"wifi", R"({"wifi":{"interface":"wlan0","ssid":"x","password":"12345678"}})", true, "wifi"},
      {"ipv4", R"({"ipv4":{"interface":"eth0","mode":"dhcp"}})", false, "ipv4"},
      {"wifi and ipv4", R"({"wifi":{},"ipv4":{}})", false, "wifi"},
      // Row 9 and 16: cameras, whose own check is in the camera tests.
      {"camera with code", withCode(R"("camera":{"name":"front","rtsp":"rtsp://10.0.0.2/x"})"), true, "camera"},
      {"camera approved", R"({"camera":{"name":"front","rtsp":"rtsp://10.0.0.2/x"},"phoneApproved":true})", true,
       "camera"},
      {"camera with bad code", withCode(R"("camera":{"name":"front","rtsp":"rtsp://10.0.0.2/x"})", "12"), false,
       "camera"},
      {"camera alone", R"({"camera":{"name":"front","rtsp":"rtsp://10.0.0.2/x"}})", false, "camera"},
      {"camera failing its check", withCode(R"("camera":{"name":"Front","rtsp":"rtsp://10.0.0.2/x"})"), false,
       "camera"},
      {"camera policy with code", withCode(R"("camera":{"name":"front","editPolicy":true,"retentionDays":3})"), true,
       "policy"},
      {"camera policy approved", R"({"camera":{"name":"front","editPolicy":true,"retentionDays":3},"phoneApproved":true})",
       false, "policy"},
      {"camera delete approved", R"({"camera":{"name":"front","deleteCamera":true},"phoneApproved":true})", true,
       "delete"},
      {"camera and clip settings", withCode(R"("camera":{"name":"a","rtsp":"rtsp://h"},"clipSettings":{"minutes":10})"),
       false, "clip-settings"},
      // Kinds of camera requests, first flag in order.
      {"delete kind", withCode(R"("camera":{"name":"a","deleteCamera":true,"editSource":true})"), false, "delete"},
      {"installation kind", withCode(R"("camera":{"name":"a","editInstallation":true,"editPolicy":true})"), false,
       "installation"},
      {"source kind", withCode(R"("camera":{"name":"a","editSource":true})"), false, "source"},
  };
  for (const auto& c : cases) {
    // Even the rows that are not valid have to decode; a failure here means a wrong type or broken
    // text in the row, not a broken rule.
    auto r = decodeRequest(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Valid(), c.valid) << c.name;
    EXPECT_EQ(r->Kind(), c.kind) << c.name;
  }
}

// Each row but the last pairs two neighbours in the order, so together they fix the whole chain
// from clear-recordings down to camera. A new kind needs a row with the one before it and a row
// with the one after it. The winner also comes first in the JSON here, but that is not what
// decides: the table above has openConsole written before clearRecordings and still expects
// "clear-recordings".
TEST(RequestValidTest, KindFollowsItsOrder) {
  // When several actions are set (an invalid request), the first in order names it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"clearRecordings":true,"reconcileCameras":{}})", "clear-recordings"},
      {R"({"reconcileCameras":{},"clipSettings":{}})", "reconcile-cameras"},
      {R"({"clipSettings":{},"exportRecording":{}})", "clip-settings"},
      {R"({"exportRecording":{},"ensureUpdateTimers":true})", "recording-export"},
      {R"({"ensureUpdateTimers":true,"openConsole":true})", "ensure-update-timers"},
      {R"({"openConsole":true,"checkUpdates":true})", "maintenance-console"},
      {R"({"checkUpdates":true,"reboot":{}})", "update-check"},
      {R"({"reboot":{},"wifi":{}})", "reboot"},
      {R"({"wifi":{},"ipv4":{}})", "wifi"},
      {R"({"ipv4":{},"camera":{}})", "ipv4"},
      {R"({"camera":{}})", "camera"},
  };
  // An empty object counts as present, which is why {"wifi":{},"ipv4":{}} has two actions set. The
  // result is used without a check, so every row must decode.
  for (const auto& [json, kind] : cases) EXPECT_EQ(decodeRequest(json)->Kind(), kind) << json;
}

TEST(RequestJsonTest, KeysWithoutRegardToCaseAndUnknownIgnored) {
  auto r = decodeRequest(R"({"ROLE":"media","Volume":"v","CODE":"c","Camera":{"NAME":"x","RetentionDays":0},"extra":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->role, "media");
  EXPECT_EQ(r->volume, "v");
  EXPECT_EQ(r->code, "c");
  ASSERT_TRUE(r->camera);
  EXPECT_EQ(r->camera->name, "x");
  EXPECT_EQ(r->camera->retentionDays, 0);

  // Wrong types and broken text are decoding errors.
  for (const char* bad : {R"({"role":1})", R"({"phoneApproved":"true"})", R"({"reboot":[]})",
                          R"({"clipSettings":{"minutes":10.5}})", R"({"camera":{"notInstalled":1}})", "[1]", "{"}) {
    // Nothing is converted to fit: the string "true" is not a boolean, 1 is not true, and 10.5 is
    // not cut down to 10.
    EXPECT_FALSE(decodeRequest(bad).ok()) << bad;
  }
}

// role, volume and code are written even when empty, while phoneApproved and the actions appear
// only when set. The keys come in a fixed order, not in the order of assignment: reboot is set
// before ipv4 below, yet ipv4 is written first.
TEST(RequestJsonTest, WritesDeclaredOrderAndRules) {
  Request r;
  r.code = Code;
  r.camera = Camera{"front", false, true, false, false, false, false, "rtsp://10.0.0.2/a&b", "", 0};
  EXPECT_EQ(r.toJson().text(),
            R"({"role":"","volume":"","code":"0123456789abcdef01234567","camera":{"name":"front","editSource":true,)"
            R"("notInstalled":false,"rtsp":"rtsp://10.0.0.2/a\u0026b","retentionDays":0}})");

  Request all;
  all.phoneApproved = true;
  all.reboot = RebootRequest{};
  all.ipv4 = IPv4Settings{};
  all.clipSettings = ClipSettings{30};
  // A port of 0 is left out and 8554 is written, so the two candidates come out with different
  // keys.
  all.reconcileCameras = ReconcileRequest{{{"10.0.0.9", 0}, {"10.0.0.8", 8554}}};
  EXPECT_EQ(all.toJson().text(),
            R"({"role":"","volume":"","code":"","phoneApproved":true,)"
            R"("ipv4":{"interface":"","profile":"","mode":"","address":"","gateway":"","dns":null},)"
            R"("reboot":{"now":false,"time":""},"clipSettings":{"minutes":30},)"
            R"("reconcileCameras":{"candidates":[{"address":"10.0.0.9"},{"address":"10.0.0.8","rtspPort":8554}]}})");
}

// Each result ends with a newline. ok is written even when false, whereas denied appears only when
// true, so the first result lacks it and the second has it.
TEST(ResultJsonTest, WrittenWhenRulesAndRoundTrip) {
  EXPECT_EQ(encodeResult(invalidRequest()), "{\"message\":\"Invalid administration request.\",\"ok\":false}\n");
  EXPECT_EQ(encodeResult(deniedCode()),
            "{\"message\":\"Approval code is invalid, expired, or already used.\",\"ok\":false,\"denied\":true}\n");
  Result full;
  // The empty and false values are chosen to show which fields disappear: rebootTime is written as
  // "", while the other empty string, the false flags and the camera's own empty string leave no
  // key behind.
  full.configuration = ConfigurationBackup{1, "ab", {{"cam", "rtsp://x", "", 7, false}}, {{"media", "u"}}, 20, "", "", false};
  full.reconciled = {{"10.0.0.1", "10.0.0.2"}};
  full.message = "Done.";
  full.ok = true;
  const std::string text = encodeResult(full);
  EXPECT_EQ(text,
            R"({"configuration":{"schema":1,"hardwareId":"ab","cameras":[{"name":"cam","rtsp":"rtsp://x","retentionDays":7}],)"
            R"("storage":[{"role":"media","volume":"u"}],"clipMinutes":20,"rebootTime":""},)"
            R"("reconciled":[{"oldAddress":"10.0.0.1","newAddress":"10.0.0.2"}],"message":"Done.","ok":true})"
            "\n");
  Result back;
  // Parsing accepts the final newline as well. Comparing the second encoding with the first shows
  // that no written field was lost and that the omitted ones came back with values that are
  // omitted again.
  ASSERT_TRUE(fromJson(json::Value::parse(text), back));
  EXPECT_EQ(encodeResult(back), text);
}

// A connected pair: the test writes on [0], the reader reads [1].
struct Pair {
  int fd[2];
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // A stream socket may take only part of the data, so the rest is sent in further writes. The
  // call blocks while the buffer is full, so a large message needs a reader at work on the other
  // end. A failed assertion returns from send alone, not from the test that called it.
  void send(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::write(fd[0], s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(size_t(n));
    }
  }
};

TEST(ConnectionTest, StopsAfterTheFirstValueWithoutHalfClose) {
  Pair p;
  // Braces inside strings and escaped quotes do not end the value; the rest stays unread.
  p.send(R"( {"role":"rec}ords\"{","camera":{"name":"a"}}{"next":1})");
  HelperConnection c(p.fd[1], p.fd[1]);
  auto text = c.readRequestText();  // would hang here if it waited for the end of input
  ASSERT_TRUE(text.ok()) << text.error().text();
  // The "}" and the "{" inside the role string are not counted, and the escaped quote between them
  // does not end the string. The depth therefore goes to 1, to 2 at camera, and back to 0 at the
  // second closing brace after "a". The leading space stays part of the text.
  EXPECT_EQ(*text, R"( {"role":"rec}ords\"{","camera":{"name":"a"}})");
  EXPECT_EQ(c.leftover(), R"({"next":1})");
}

TEST(ConnectionTest, RequestCutOffAtTheLimitIsRefused) {
  Pair p;
  // The text around the letters takes 11 bytes, 9 for {"role":" and 2 for "}, so this request is
  // 11 bytes over the limit and its closing brace lies beyond it.
  std::string big = R"({"role":")" + std::string(MaxRequestBytes, 'a') + R"("})";
  std::thread writer([&] {
    p.send(big);
  });
  HelperConnection c(p.fd[1], p.fd[1]);
  EXPECT_FALSE(c.readRequest().ok());
  // Drain so the writer can finish.
  ::shutdown(p.fd[1], SHUT_RD);
  writer.join();

  Pair q;
  // Exactly at the limit still fits.
  const std::string fits = R"({"role":")" + std::string(MaxRequestBytes - 11, 'a') + R"("})";
  // Guards the 11 used above: if the key or the quoting changes, this fails before the limit test
  // can pass for the wrong reason.
  ASSERT_EQ(fits.size(), MaxRequestBytes);
  std::thread w2([&] { q.send(fits); });
  HelperConnection d(q.fd[1], q.fd[1]);
  auto r = d.readRequest();
  // Joined before the assertion below, because a failed ASSERT returns at once, and destroying a
  // thread that has not been joined ends the whole program.
  w2.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->role.size(), MaxRequestBytes - 11);
}

TEST(ConnectionTest, EndOfInputOrOtherValuesAreErrors) {
  // An object cut short, no input at all, and three JSON values that are not objects. A null
  // reboot inside a request counts as absent, but null in place of the whole request is an error.
  for (const char* input : {R"({"role":"x")", "", "null", "[{}]", "  7"}) {
    Pair p;
    // These inputs are short enough to fit in the socket's buffer, so no writer thread is needed.
    // The shutdown that follows gives the reader its end of input; without it the unfinished
    // object and the empty input would leave the reader waiting.
    p.send(input);
    ::shutdown(p.fd[0], SHUT_WR);
    HelperConnection c(p.fd[1], p.fd[1]);
    EXPECT_FALSE(c.readRequest().ok()) << input;
  }
}

}  // namespace
}  // namespace vorn::storageadmin
