/*
 * Checks the export of evidence clips against a whole dashboard under a temporary root. A request
 * posted over HTTP finds a clip on the recordings volume, has it captioned and re-encoded into the
 * vault directory, and is answered with an identifier and digest that must agree with the file,
 * the download and the audit log. Failure tests look at the vault directory and the audit rows as
 * well as the answer, because a refused export must leave neither a file nor a row. Tests that
 * read clips from the volume mount it first; the others use a source override, replace the encoder
 * or need no clip. The last tests cover the encoder's arguments, the parsing rules and the wait
 * for running exports.
 */
#include "backend/recordings/forensic_export.hpp"

// The recordings fixture goes first: it names vorn::testing's helpers as `testing::`, which
// the dashboard harness's own namespace would hide.
#include "backend/recordings_fixture.hpp"

#include <SQLiteCpp/Database.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/appliance_dashboard.hpp"
#include "crypto/sha256.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "log/log.hpp"
#include "process/command.hpp"
#include "support/time_zone.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using recordings_testing::ClipKind;
using recordings_testing::linkProgram;
using recordings_testing::madeClip;

const std::string ClipName = "20261221T135500Z-RUNA-C-000001.mp4";

// A body that does not parse fails the test but yields a null value, so the caller decides how to
// go on.
json::Value parse(const std::string& body) {
  auto v = json::ParseFirst(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

// Encodes the text with its quotes and backslashes escaped, so hostile captions and names reach
// the server as data and do not break the request's own JSON.
std::string quoted(const std::string& s) { return json::Encode(json::Value(s)); }

// An export body; `extra` is added to the object as it stands.
std::string exportBody(const std::string& camera, const std::string& clip, const std::string& extra = "") {
  return "{\"camera\":" + quoted(camera) + ",\"clipName\":" + quoted(clip) + ",\"export_reason\":\"case 17\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Rows come newest first: front() is the latest one, and an export stands after the downloads that
// followed it. An empty action keeps every row, and 500 is the most that is read.
std::vector<AuditLogEntry> auditRows(const testing::ApplianceDashboard& d, std::string_view action = {}) {
  auto rows = d.services->vault->listAuditLogs(500);
  EXPECT_TRUE(rows);
  std::vector<AuditLogEntry> out;
  for (auto& row : rows ? *rows : std::vector<AuditLogEntry>{})
    if (action.empty() || row.action == action) out.push_back(row);
  return out;
}

// "width,height,duration" of a file.
std::string probe(const std::string& path) {
  // The stream line comes before the format line, as in "320,180\n2.0\n". Callers therefore
  // compare the first eight characters, line break included, and read the duration from the rest.
  auto run = process::Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "stream=width,height:format=duration", "-of", "csv=p=0", path})
                 .timeout(std::chrono::seconds(20))
                 .run(tasks::Context());
  EXPECT_TRUE(run && run->success()) << path;
  return run ? std::string(run->out) : std::string();
}

// Members depend on their order: the vault path is built from the dashboard's root, and the
// volume, declared after the dashboard, is destroyed before the root it is mounted in.
class ForensicExport : public ::testing::Test {
 protected:
  testing::ApplianceDashboard d;
  std::unique_ptr<vorn::testing::Tmpfs> volume;
  std::string vault = (d.root.dir() / "state" / "exports").string();

  void SetUp() override {
    // Exports here run the real encoder, so the programs and the caption font have to be found
    // under the test root.
    for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::CaptionFont}) linkProgram(d.root, p);
  }
  // Kept out of SetUp, so that tests which read no clip from the volume also run where private
  // mounts are not available.
  void mountVolume() {
    volume = std::make_unique<vorn::testing::Tmpfs>(d.root.path(paths::RecordingsVolume), "size=64m");
  }
  std::string cameraDir(const std::string& camera) const {
    std::string dir = d.root.path(paths::RecordingsDir) + "/" + camera;
    fs::create_directories(dir);
    return dir;
  }
  // The default clip is 4 s long and 4:3, so a test can see both a cut at the clip's end and the
  // change to 16:9. An existing file is overwritten, which lets a loop place the same clip again.
  std::string clip(const std::string& camera, const std::string& name = ClipName,
                   const ClipKind& kind = {"h264", false, "320x240", 4}) const {
    std::string path = cameraDir(camera) + "/" + name;
    fs::copy_file(madeClip(kind), path, fs::copy_options::overwrite_existing);
    return path;
  }
  // Uses a plain client because a Range header is needed. A transport error fails the test and
  // gives back an empty response, so the checks that follow fail too instead of reading a missing
  // answer.
  http::ClientResponse get(const std::string& path, const std::string& range = "") const {
    http::ClientRequest req;
    req.method = "GET";
    req.url = "http://" + d.host + path;
    if (!range.empty()) req.headers.set("Range", range);
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    auto a = http::Client(options).send(tasks::Context(), req);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : http::ClientResponse{};
  }
  http::ClientResponse postFrom(const std::string& origin, const std::string& body) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + d.host + "/api/exports/forensic";
    req.body = http::RequestBody::bytes(body);
    // A browser sends text/plain across sites without asking first, so only the server's own look
    // at Origin can stop such a post.
    req.headers.set("Content-Type", "text/plain");
    req.headers.set("Origin", origin);
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    auto a = http::Client(options).send(tasks::Context(), req);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : http::ClientResponse{};
  }
  std::vector<std::string> vaultFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code keeps a missing directory from throwing: before the first export it simply
    // counts as empty. The order of names is not defined, which does not matter while tests expect
    // one file at most.
    for (const auto& e : fs::directory_iterator(vault, ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

// A macro and not a method, because the assertion has to return from the test itself; inside a
// helper it would leave the helper alone and the test would run on without a volume. The loop
// makes it one statement.
#define VORN_REQUIRE_RECORDINGS()                          \
  do {                                                     \
    VORN_REQUIRE_PRIVATE_MOUNTS();                         \
    mountVolume();                                         \
    ASSERT_EQ(volume->failure(), "");                      \
  } while (0)

TEST_F(ForensicExport, ExcerptIsCaptionedDigestedDownloadedAndAudited) {
  VORN_REQUIRE_RECORDINGS();
  // Zone and clock are both fixed because the caption shows local time: 13:05:09Z in December is
  // 14:05:09 CET in Berlin, as the audit row must say below.
  vorn::testing::ScopedTimeZone zone("Europe/Berlin");
  d.sys.setClock([] { return *timefmt::ParseRFC3339("2026-12-21T13:05:09Z"); });
  clip("door");
  // The body is loose on purpose: another letter case for the camera, the short name for the clip,
  // spaces to trim, an unknown field to ignore. The blank export_reason must not win over the
  // filled exportReason.
  auto a = d.call("POST", "/api/exports/forensic",
                  "{\"Camera\":\" door \",\"clip\":\"" + ClipName +
                      "\",\"recordedAt\":\" 2026-12-21T13:55:00Z \",\"startSec\":1,\"durationSec\":2,"
                      "\"export_reason\":\"  \",\"exportReason\":\" case 17 \",\"unknown\":1}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  auto v = parse(a.body);
  const std::string id = v["exportId"].get<std::string>();
  const std::string sha = v["sha256"].get<std::string>();
  // An identifier is "exp_" and 16 hex digits, 20 characters together.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "exp_");
  ASSERT_EQ(sha.size(), 64u);
  // Compared as whole text, so the order of the keys, the missing spaces and the final line break
  // are held as well as the values.
  EXPECT_EQ(a.body, "{\"bytes\":" + std::to_string(v["bytes"].get<std::int64_t>()) +
                        ",\"camera\":\"door\",\"clip\":\"" + ClipName + "\",\"downloadUrl\":\"/api/exports/forensic/" +
                        id + "/download\",\"durationSec\":2,\"exportId\":\"" + id +
                        "\",\"exportReason\":\"case 17\",\"exportedBy\":\"admin\",\"recordedAt\":\"2026-12-21T13:55:00Z\","
                        "\"sha256\":\"" + sha + "\"}\n");
  // Just the finished file may be there; a leftover working file would show up in this list.
  EXPECT_EQ(vaultFiles(), std::vector<std::string>{id + ".mp4"});

  // The picture keeps its width at 16:9 and the excerpt is as long as asked.
  const std::string file = vault + "/" + id + ".mp4";
  // The source is 320x240. The height becomes 320 * 9 / 16 = 180, rounded down to an even number
  // because the encoder's usual pixel format needs even sides.
  auto dims = probe(file);
  EXPECT_EQ(dims.substr(0, 8), "320,180\n") << dims;
  // Frames and audio packets do not end exactly on the second, hence half a second of room on
  // either side.
  const double seconds = std::stod(dims.substr(8));
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 2.5);

  auto down = get("/api/exports/forensic/" + id + "/download");
  ASSERT_EQ(down.status, 200) << down.body;
  // The digest is taken again from the bytes received, which ties the answer, the stored file and
  // the download together.
  EXPECT_EQ(crypto::Sha256Hex(down.body), sha);
  EXPECT_EQ(std::int64_t(down.body.size()), v["bytes"].get<std::int64_t>());
  EXPECT_EQ(down.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(down.headers.get("Content-Disposition"), "attachment; filename=\"korvel-evidence-" + id + ".mp4\"");
  EXPECT_FALSE(down.headers.get("Last-Modified").empty());
  auto part = get("/api/exports/forensic/" + id + "/download", "bytes=0-7");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, down.body.substr(0, 8));

  auto rows = auditRows(d);
  // One export and two downloads. The request for eight bytes counts as a download of its own, so
  // partial reads cannot go unrecorded.
  ASSERT_EQ(rows.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(rows[i].action, "forensic_export_download");
    EXPECT_EQ(rows[i].target, id);
    EXPECT_EQ(rows[i].detailsJson, "{\"file\":\"" + id + ".mp4\"}");
    EXPECT_EQ(rows[i].sha256Hash, "");
  }
  const AuditLogEntry& made = rows[2];
  EXPECT_EQ(made.action, "forensic_export");
  EXPECT_EQ(made.actor, "admin");
  EXPECT_EQ(made.role, "ADMIN");
  EXPECT_EQ(made.target, "door/" + ClipName);
  EXPECT_EQ(made.sha256Hash, sha);
  // The row keeps the caption as it was drawn along with the numbers, so the picture can be
  // checked against the log later.
  EXPECT_EQ(made.detailsJson, "{\"bytes\":" + std::to_string(v["bytes"].get<std::int64_t>()) +
                                  ",\"durationSec\":2,\"exportId\":\"" + id +
                                  "\",\"exportReason\":\"case 17\",\"recordedAt\":\"2026-12-21T13:55:00Z\","
                                  "\"startSec\":1,\"watermark\":\"KORVEL VORN OS | Local: 2026-12-21 14:05:09 CET | "
                                  "Exported by: admin | door | Rec: 2026-12-21T13:55:00Z\"}");

  // Evidence is the dashboard account's alone.
  struct stat st {};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Caption text never reaches the filter graph's syntax; the recording time is a time or
// the export is refused, so no caller text can push the real time and exporter off the
// picture.
TEST_F(ForensicExport, CaptionTextNeverBecomesFilterSyntax) {
  VORN_REQUIRE_RECORDINGS();
  const std::string planted = (d.root.dir() / "p.txt").string();
  struct Case {
    std::string camera, recordedAt, shown;  // shown empty: refused
  };
  // The first case would close the quoted text and add a filter that writes a file, which is how a
  // leak into the graph would show. The long run of spaces would push the real exporter out of the
  // frame. In the last case the fraction is dropped and the offset kept: 14:55:00.123456789+01:00
  // is shown as 14:55:00+01:00.
  const std::vector<Case> cases = {
      {"door", "x',metadata=mode=print:file=" + planted + ",drawtext=text='", ""},
      {"door", "O'Brien's shift", ""},
      {"door", "2026-12-21T13:55:00Z " + std::string(300, ' ') + "| Exported by: nobody", ""},
      {"door", "100% \\' : ; [in] , %{pts} \\\\ '", ""},
      {"door", "21.12.2026 13:55", ""},
      {"o'brien", "2026-12-21T13:55:00Z", "2026-12-21T13:55:00Z"},
      {"door", "2026-12-21T14:55:00.123456789+01:00", "2026-12-21T14:55:00+01:00"},
  };
  for (const Case& c : cases) {
    clip(c.camera);
    auto a = d.call("POST", "/api/exports/forensic", exportBody(c.camera, ClipName, "\"recordedAt\":" + quoted(c.recordedAt)));
    // Checked before the status, so a planted file is noticed whether the request was refused or
    // not.
    EXPECT_FALSE(fs::exists(planted)) << c.recordedAt;
    if (c.shown.empty()) {
      EXPECT_EQ(a.status, 400) << c.recordedAt << ": " << a.body;
      EXPECT_EQ(a.body, "recordedAt must be an RFC 3339 time\n");
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.recordedAt << ": " << a.body;
    auto v = parse(a.body);
    EXPECT_EQ(v["recordedAt"], c.shown);
    auto dims = probe(vault + "/" + v["exportId"].get<std::string>() + ".mp4");
    EXPECT_EQ(dims.substr(0, 8), "320,180\n") << c.recordedAt;
    auto watermark = parse(auditRows(d, "forensic_export").front().detailsJson)["watermark"].get<std::string>();
    const std::string prefix = "KORVEL VORN OS | Local: ";
    EXPECT_EQ(watermark.substr(0, prefix.size()), prefix);
    // Start and end of the caption are compared separately because the local time between them
    // comes from a clock that this test does not fix.
    const std::string tail = " | Exported by: admin | " + c.camera + " | Rec: " + c.shown;
    EXPECT_EQ(watermark.substr(watermark.size() - tail.size()), tail);
  }
  // Two of the seven cases are accepted, and the refused ones must not have left rows.
  EXPECT_EQ(auditRows(d, "forensic_export").size(), 2u);
  EXPECT_FALSE(fs::exists("p.txt"));
}

// A start past the end of the clip makes a file without a picture: refused and gone, with
// no audit row. An excerpt cut short by the clip's end is recorded with its own length.
TEST_F(ForensicExport, AnExcerptWithoutVideoIsRefusedAndTheRowHoldsTheExportedLength) {
  VORN_REQUIRE_RECORDINGS();
  clip("door");  // 4 s
  auto past = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName, "\"startSec\":30,\"durationSec\":10"));
  EXPECT_EQ(past.status, 422) << past.body;
  EXPECT_EQ(past.body, "The excerpt holds no video: its start lies past the end of the clip.\n");
  EXPECT_EQ(vaultFiles(), std::vector<std::string>{});
  EXPECT_TRUE(auditRows(d, "forensic_export").empty());

  // From second 1 of a 4 s clip there are 3 s left, though 60 were asked for; the bounds allow
  // half a second around that.
  auto cut = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName, "\"startSec\":1,\"durationSec\":60"));
  ASSERT_EQ(cut.status, 200) << cut.body;
  auto row = parse(auditRows(d, "forensic_export").front().detailsJson);
  const double recorded = row["durationSec"].get<double>();
  EXPECT_GT(recorded, 2.5);
  EXPECT_LT(recorded, 3.5) << "the row holds what was exported, not the 60 s asked for";
}

TEST_F(ForensicExport, AnExportWhoseAuditRowFailsIsDeleted) {
  VORN_REQUIRE_RECORDINGS();
  clip("door");
  // Reading the log first makes sure that the table exists, since a trigger cannot be created on a
  // missing one.
  ASSERT_TRUE(d.services->vault->listAuditLogs(1));  // the vault exists with its schema
  {
    SQLite::Database db(d.vaultPath, SQLite::OPEN_READWRITE);
    // The trigger refuses export rows and lets other actions through, so the failure hits exactly
    // the step under test. The row carries the file's digest and can be written only once the file
    // is complete, which is why a failed insert has to delete a finished export.
    db.exec("CREATE TRIGGER refuse_exports BEFORE INSERT ON immutable_audit_log WHEN NEW.action = 'forensic_export' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto a = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Could not record the export in the audit log. Nothing was exported.\n");
  EXPECT_EQ(vaultFiles(), std::vector<std::string>{});
  EXPECT_TRUE(auditRows(d, "forensic_export").empty());

  // The vault file deleted and nothing to open in its place: the row cannot go into the
  // unlinked file, so the export is refused the same way.
  for (const std::string& suffix : {"", "-wal", "-shm"}) fs::remove(d.vaultPath + suffix);
  // A directory at the database's path cannot be opened as a file nor replaced by a new, empty
  // database.
  fs::create_directory(d.vaultPath);
  auto gone = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "Could not record the export in the audit log. Nothing was exported.\n");
  EXPECT_EQ(vaultFiles(), std::vector<std::string>{});
}

// A download the audit log cannot hold is refused like an export: nothing is served.
TEST_F(ForensicExport, ADownloadWithoutItsAuditRowIsNotServed) {
  VORN_REQUIRE_RECORDINGS();
  clip("door");
  auto a = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName));
  // The export must succeed before the trigger goes in; it gives the download a real file, so the
  // refusal can come only from the audit log.
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = parse(a.body)["exportId"].get<std::string>();
  {
    SQLite::Database db(d.vaultPath, SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse_downloads BEFORE INSERT ON immutable_audit_log WHEN NEW.action = "
            "'forensic_export_download' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto down = get("/api/exports/forensic/" + id + "/download");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "Could not record the download in the audit log. Nothing was served.\n");
  EXPECT_TRUE(auditRows(d, "forensic_export_download").empty());
}

TEST_F(ForensicExport, RefusalsLeaveNothingInTheVault) {
  VORN_REQUIRE_RECORDINGS();
  const std::string real = clip("door");
  clip("door", "20261221T140000Z-RUNA-C-000002.mp4");
  // Both links lead to a real clip inside the recordings directory. They are refused for being
  // links, not for where they point.
  fs::create_symlink(real, cameraDir("door") + "/linked.mp4");
  fs::create_directory_symlink(cameraDir("door"), d.root.path(paths::RecordingsDir) + "/porch");
  { std::ofstream(cameraDir("door") + "/junk.mp4") << "not a video at all"; }
  fs::create_directories(d.root.dir() / "outside");
  clip("../outside");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string payload = "Invalid forensic export payload\n";
  const std::string notFound = "Recording clip not found for camera\n";
  // Bad names, links and missing clips get the same 404 and text, so the answer does not tell them
  // apart. The duration of 120.5 lies just over the cap of 120. The junk file passes the lookup
  // and fails in the encoder, so it also shows that a failed encoding leaves nothing behind.
  const std::vector<Case> cases = {
      {"not json", 400, payload},
      {exportBody("door", ClipName, "\"pad\":\"" + std::string(8200, 'x') + "\""), 400, payload},
      {exportBody("door", ClipName, "\"startSec\":\"1\""), 400, payload},
      {"{\"camera\":\"door\",\"clipName\":\"" + ClipName + "\",\"export_reason\":\"   \"}", 400,
       "export_reason is required for tamper-proof forensic export\n"},
      {exportBody("door", "../door/" + ClipName), 404, notFound},
      {exportBody("../outside/..", ClipName), 404, notFound},
      {exportBody("a/b", ClipName), 404, notFound},
      {exportBody("door", "a\\b.mp4"), 404, notFound},
      {exportBody("", ClipName), 404, notFound},
      {exportBody("door", ""), 404, notFound},
      {exportBody("door", "20261221T150000Z-RUNA-C-000009.mp4"), 404, notFound},
      {exportBody("door", "linked.mp4"), 404, notFound},
      {exportBody("porch", ClipName), 404, notFound},
      {exportBody("door", ClipName, "\"durationSec\":120.5"), 400,
       "Forensic evidence export is capped at 120 seconds (2 minutes)\n"},
      {exportBody("door", "junk.mp4"), 500, "Could not generate watermarked evidence clip. Try again.\n"},
  };
  for (const Case& c : cases) {
    auto a = d.call("POST", "/api/exports/forensic", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 200);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 200);
  }
  // Another site's page in the kiosk browser cannot cut evidence.
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "https://" + d.host}) {
    auto a = postFrom(origin, exportBody("door", ClipName));
    EXPECT_EQ(a.status, 403) << origin;
    EXPECT_EQ(a.body, "Open forensic export on the local appliance.\n") << origin;
  }
  // A signed-in guard may do neither, and each refusal is on record.
  ASSERT_EQ(d.call("POST", "/api/rbac/users", "{\"username\":\"guard\",\"role\":\"GUARD_VIEW\",\"password\":\"guard pass 1\"}").status, 200);
  auto in = d.call("POST", "/api/rbac/login", "{\"username\":\"guard\",\"password\":\"guard pass 1\"}");
  std::string cookie;
  // The part before the first semicolon is the name and value; the attributes after it belong to
  // the answer and are not sent back.
  for (std::string_view c : in.headers.values("Set-Cookie"))
    if (c.rfind("korvel_vorn_user=", 0) == 0) cookie = std::string(c.substr(0, c.find(';')));
  ASSERT_FALSE(cookie.empty());
  auto refused = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName), cookie);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: insufficient role permissions (GUARD_VIEW).\n");
  // No export with this identifier exists, yet the answer is 403 and not 404: the role is checked
  // before the file is looked up.
  EXPECT_EQ(d.call("GET", "/api/exports/forensic/exp_0123456789abcdef/download", "", cookie).status, 403);
  auto denied = auditRows(d, "access_denied");
  ASSERT_EQ(denied.size(), 2u);
  // With the newest row first, the refused export is at index 1 and the refused download at index
  // 0.
  EXPECT_EQ(denied[1].target, "/api/exports/forensic");
  EXPECT_EQ(denied[0].target, "/api/exports/forensic/exp_0123456789abcdef/download");

  // Without the volume mounted the clip is not there.
  ASSERT_TRUE(volume->unmount());
  fs::create_directories(d.root.path(paths::RecordingsDir) + "/door");
  std::ofstream(d.root.path(paths::RecordingsDir) + "/door/" + ClipName) << "underneath";
  EXPECT_EQ(d.call("POST", "/api/exports/forensic", exportBody("door", ClipName)).status, 404);

  // Holds for the whole test: none of the requests above, including the one that reached the
  // encoder, left a file or an export row.
  EXPECT_EQ(vaultFiles(), std::vector<std::string>{});
  EXPECT_TRUE(auditRows(d, "forensic_export").empty());
}

TEST_F(ForensicExport, DownloadIdentifiers) {
  fs::create_directories(vault);
  // The link has a valid identifier and a target outside the vault, so serving it would hand out a
  // foreign file.
  fs::create_symlink("/etc/hostname", vault + "/exp_linked0000.mp4");
  struct Case {
    std::string id;
    int status;
  };
  // Identifiers have 8 to 64 letters, digits, dashes or underscores. Eight and 64 characters pass
  // the form check and get 404 for want of a file; seven and 65 get 400, as do a dot and an
  // encoded space.
  const std::vector<Case> cases = {
      {"abcdefgh", 404},          {std::string(64, 'a'), 404}, {"A_b-9xyz", 404},         {"exp_linked0000", 404},
      {"abcdefg", 400},           {std::string(65, 'a'), 400}, {"abcd.efgh", 400},        {"abcd%20efgh", 400},
  };
  for (const Case& c : cases) {
    auto a = get("/api/exports/forensic/" + c.id + "/download");
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body, c.status == 400 ? "Invalid export ID\n" : "Exported evidence clip not found\n") << c.id;
  }
  EXPECT_TRUE(auditRows(d).empty()) << "nothing served, nothing recorded";
}

TEST_F(ForensicExport, SourceOverrideServesEveryExportAndIsLogged) {
  const std::string source = madeClip({"h264", false, "320x240", 2});
  // The setting is padded with spaces to show that they are trimmed before the path is used.
  d.restart([&](ServicesSettings& s) { s.exports = {.exportsDirSetting = "", .sourceOverrideSetting = "  " + source + " "}; });
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink may be called from server threads, hence the lock.
  log::SetSinkForTesting([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // Neither camera nor clip exists, which the override makes irrelevant. A duration of 0 turns
  // into the default of 60 s and a negative start into 0; the missing recording time is filled in
  // as UTC.
  auto a = d.call("POST", "/api/exports/forensic",
                  exportBody("nowhere", "nothing.mp4", "\"durationSec\":0,\"startSec\":-5"));
  // Taken off before the first assertion that can return, as the sink refers to local variables;
  // after this the lines are read without the lock.
  log::SetSinkForTesting({});
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = parse(a.body);
  EXPECT_EQ(v["durationSec"], 60);
  EXPECT_EQ(v["camera"], "nowhere");
  const std::string recordedAt = v["recordedAt"].get<std::string>();
  EXPECT_TRUE(timefmt::ParseRFC3339(recordedAt)) << recordedAt;
  EXPECT_EQ(recordedAt.back(), 'Z');
  auto row = auditRows(d, "forensic_export").front();
  EXPECT_EQ(row.target, "nowhere/nothing.mp4");
  EXPECT_NE(row.detailsJson.find("\"startSec\":0,"), std::string::npos) << row.detailsJson;
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.find(source) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(ForensicEncoding, ArgumentsSeekOnlyForwardAndKeepTheCaptionOutOfTheFilter) {
  auto sys = platform::System::production();
  // The caption holds a quote and filter syntax, and none of it may show up in the arguments: the
  // filter reads it from descriptor 4 with expansion off. A start of 0 gives no -ss, and with no
  // output descriptor (-1) the path comes last.
  ForensicEncode e{3, true, "/v/exp_1.mp4", -1, "x':text='y", 0, 60};
  auto a = forensicExportArguments(sys, e);
  std::string joined;
  for (const auto& s : a) joined += s + "|";
  EXPECT_EQ(joined,
            "-y|-nostdin|-hide_banner|-loglevel|error|-f|mov|-enable_drefs|0|-i|/proc/self/fd/3|-t|60.00|-vf|"
            "scale=iw:trunc(iw*9/16/2)*2,setsar=1,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:"
            "textfile=/proc/self/fd/4:expansion=none:fontsize=h/34:fontcolor=white@0.92:box=1:boxcolor=black@0.6:"
            "boxborderw=8:x=16:y=h-th-16|-c:v|libx264|-preset|veryfast|-crf|23|-c:a|aac|-movflags|+faststart|-f|mp4|"
            "/v/exp_1.mp4|");
  // The encoder sees fixed numbers whatever the parent's are: source 3, caption 4, output 5. So
  // descriptor 9 here still becomes /proc/self/fd/5.
  e.outputFd = 9;
  EXPECT_EQ(forensicExportArguments(sys, e).back(), "/proc/self/fd/5") << "the evidence file as opened";
  e.start = 1.234;
  e.duration = 120;
  // Without the mov options the input follows the five leading arguments directly, which is why
  // the slice starts at 5. Times are printed with two decimals: 1.234 becomes "1.23".
  e.movSource = false;
  a = forensicExportArguments(sys, e);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.begin() + 11),
            (std::vector<std::string>{"-ss", "1.23", "-i", "/proc/self/fd/3", "-t", "120.00"}));
}

// A name is refused for a slash, a backslash, two dots in a row or being empty. A single dot is
// fine, as file names need one.
TEST(ForensicEncoding, NamesAndIdentifiers) {
  for (std::string_view ok : {"door", "o'brien", "a b", "x.mp4"}) EXPECT_TRUE(validForensicName(ok)) << ok;
  for (std::string_view bad : {"", "a/b", "..", "a..b", "a\\b"}) EXPECT_FALSE(validForensicName(bad)) << bad;
  for (int i = 0; i < 20; ++i) {
    std::string id = randomExportID();
    EXPECT_EQ(id.size(), 20u);
    EXPECT_TRUE(validForensicExportID(id));
    EXPECT_EQ(id.find_first_not_of("exp_0123456789abcdef"), std::string::npos);
  }
  // 1e999 is valid JSON grammar but too large for a double, so the body is refused rather than
  // taken as infinity. Field names are matched without regard to case.
  EXPECT_FALSE(parseForensicExportBody("{\"startSec\":1e999}"));
  EXPECT_FALSE(parseForensicExportBody("[]"));
  EXPECT_TRUE(parseForensicExportBody("{\"EXPORTREASON\":\"x\"}"));
  EXPECT_EQ(parseForensicExportBody("{\"EXPORTREASON\":\"x\"}")->exportReason, "x");
}

TEST_F(ForensicExport, RunningExportsHoldTheUpdaterUntilTheyEnd) {
  // With nothing running, even a wait of zero succeeds.
  EXPECT_TRUE(d.services->exports->waitIdle(std::chrono::seconds(0)));
  d.restart([&](ServicesSettings& s) {
    s.exports = {.exportsDirSetting = "", .sourceOverrideSetting = madeClip({"h264", false, "320x240", 2})};
  });
  // Looked up after the restart, so that it is the object serving the new settings.
  ForensicExports& exports = *d.services->exports;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  // The runner takes the encoder's place and holds the export open until released. It has its own
  // copy of the shared future, and it may run once only, since setting the promise a second time
  // would throw.
  exports.setRunnerForTesting(
      [&, released](const tasks::Context&, const platform::System&, const ForensicEncode&) -> Status {
        started.set_value();
        released.wait();
        return Error("stopped by the test");
      });
  // The call does not return until the runner does, so it needs a thread of its own.
  std::thread request([&] {
    auto a = d.call("POST", "/api/exports/forensic", exportBody("door", ClipName));
    EXPECT_EQ(a.status, 500);
  });
  // Once the runner has started the export is surely counted; without this wait the check for one
  // active export could come too early.
  started.get_future().wait();
  EXPECT_EQ(exports.active(), 1);
  EXPECT_FALSE(exports.waitIdle(std::chrono::milliseconds(100)));
  release.set_value();
  EXPECT_TRUE(exports.waitIdle(std::chrono::seconds(30)));
  // Joined before the promises and the dashboard, which the thread and the runner refer to, go out
  // of scope.
  request.join();
  EXPECT_EQ(exports.active(), 0);
  EXPECT_EQ(vaultFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::backend
