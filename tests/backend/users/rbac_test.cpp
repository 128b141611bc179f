/*
 * Drives the user, sign-in and audit log routes over HTTP, with a new dashboard for each test.
 * Calls without a cookie act as admin and create the users; a sign-in then answers with cookies,
 * and userCookie picks out the one that later calls send to act as that user. Outcomes are checked
 * in the answers and also in the vault, either through its audit rows or by opening the database
 * file directly. Rows and tokens build up within a test, so the order of its calls matters.
 */
#include "backend/users/rbac.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include "backend/appliance_dashboard.hpp"
#include "backend/users/passwords.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"

namespace vorn::backend {
namespace {

using testing::ApplianceDashboard;

// A body that does not parse marks the test as failed but does not stop it: the caller gets a
// default Value and its own checks go on.
json::Value parse(const std::string& body) {
  auto v = json::ParseFirst(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

// The sign-in cookie of an answer, as the browser would send it back.
std::string userCookie(const http::ClientResponse& a) {
  // Everything from the first semicolon on is attributes such as Path, which a browser does not
  // send back. Without a match the result is empty, and an empty cookie makes later calls run as
  // admin rather than fail.
  for (std::string_view c : a.headers.values("Set-Cookie"))
    if (c.rfind("korvel_vorn_user=", 0) == 0) return std::string(c.substr(0, c.find(';')));
  return {};
}

// Joins the JSON without escaping, so a caller can pass escapes such as \\n through to the
// server's parser. An empty password or a null active leaves its key out, which is how the upsert
// tests say "not given". active is raw JSON text, for example "false" without quotes of its own.
std::string user(const std::string& name, const std::string& role, const std::string& password = "",
                 const char* active = nullptr) {
  std::string body = "{\"username\":\"" + name + "\",\"role\":\"" + role + "\"";
  if (!password.empty()) body += ",\"password\":\"" + password + "\"";
  if (active) body += std::string(",\"active\":") + active;
  return body + "}";
}

// Unlike in user(), the password key is present even when the password is empty, so a sign-in with
// an empty password can be tested.
std::string login(const std::string& name, const std::string& password) {
  return "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}";
}

// Reads the vault directly instead of through the audit route, so rows can be checked whatever
// role the test is signed in with. The newest row comes first.
std::vector<AuditLogEntry> auditRows(const ApplianceDashboard& d) {
  auto rows = d.services->vault->listAuditLogs(500);
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<AuditLogEntry>{};
}

TEST(RBAC, WithoutSignInTheCallerIsAdminWithEveryPermission) {
  ApplianceDashboard d;
  // A role cookie or a user name in place of a token change nothing.
  for (std::string cookie : {"", "korvel_vorn_role=GUARD_VIEW", "korvel_vorn_user=admin", "korvel_vorn_user=guard"}) {
    // None of the four cookies carries a token that was handed out by a sign-in, so each caller is
    // treated as not signed in.
    auto a = d.call("GET", "/api/rbac/me", "", cookie);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    // The whole text is compared, which also fixes the order of the keys and the newline at the
    // end.
    EXPECT_EQ(a.body,
              "{\"permissions\":{\"auditRead\":true,\"forensicExport\":true,\"liveWall\":true,\"playback\":true,"
              "\"semanticSearch\":true,\"systemAdmin\":true},\"role\":\"ADMIN\",\"username\":\"admin\"}\n")
        << cookie;
  }
}

TEST(RBAC, SignedInGuardIsRefusedTheAuditLogAndTheRefusalIsRecorded) {
  ApplianceDashboard d;
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("guard", "GUARD_VIEW", "guard pass 1")).status, 200);
  // The blanks around the name are trimmed before the lookup, and the answer shows the stored
  // name.
  auto in = d.call("POST", "/api/rbac/login", login("  guard ", "guard pass 1"));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body, "{\"ok\":true,\"role\":\"GUARD_VIEW\",\"username\":\"guard\"}\n");
  auto cookies = in.headers.values("Set-Cookie");
  // The order matters to the checks below: first the token, which is HttpOnly and so hidden from
  // page scripts, then the role, which scripts can read.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1], "korvel_vorn_role=GUARD_VIEW; Path=/; SameSite=Lax");
  EXPECT_NE(cookies[0].find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
  const std::string cookie = userCookie(in);
  EXPECT_EQ(cookie.size(), std::string("korvel_vorn_user=").size() + 43);

  auto me = parse(d.call("GET", "/api/rbac/me", "", cookie).body);
  EXPECT_EQ(me["username"], "guard");
  EXPECT_EQ(me["permissions"]["liveWall"], true);
  EXPECT_EQ(me["permissions"]["playback"], false);
  EXPECT_EQ(me["permissions"]["systemAdmin"], false);

  // A role cookie claiming more changes nothing.
  auto refused = d.call("GET", "/api/audit/logs", "", cookie + "; korvel_vorn_role=ADMIN");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: insufficient role permissions (GUARD_VIEW).\n");
  EXPECT_EQ(refused.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // This second refusal is recorded too and becomes the newest row, rows[0] below.
  EXPECT_EQ(d.call("GET", "/api/rbac/users", "", cookie).status, 403);

  auto rows = auditRows(d);
  // Four calls left a row: the upsert, the sign-in and the two refusals. Newest first, that puts
  // the upsert at index 3. The /api/rbac/me call between sign-in and refusal left none, or the
  // indexes below would shift.
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0].action, "access_denied");
  EXPECT_EQ(rows[0].target, "/api/rbac/users");
  EXPECT_EQ(rows[1].action, "access_denied");
  EXPECT_EQ(rows[1].actor, "guard");
  EXPECT_EQ(rows[1].role, "GUARD_VIEW");
  EXPECT_EQ(rows[1].target, "/api/audit/logs");
  EXPECT_EQ(rows[1].detailsJson, "{\"method\":\"GET\",\"reason\":\"insufficient role\"}");
  EXPECT_EQ(rows[2].action, "login");
  EXPECT_EQ(rows[2].target, "dashboard");
  EXPECT_EQ(rows[2].detailsJson, "{\"method\":\"password\"}");
  EXPECT_EQ(rows[3].action, "rbac_user_upsert");
  EXPECT_EQ(rows[3].actor, "admin");
  EXPECT_EQ(rows[3].target, "guard");
  // The details hold the role and the active flag only; that a password was set does not show.
  EXPECT_EQ(rows[3].detailsJson, "{\"active\":true,\"role\":\"GUARD_VIEW\"}");
}

TEST(RBAC, InvestigatorReadsTheAuditLogNewestFirst) {
  ApplianceDashboard d;
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("ivy", "INVESTIGATOR", "pw-ivy-123")).status, 200);
  const std::string cookie = userCookie(d.call("POST", "/api/rbac/login", login("ivy", "pw-ivy-123")));
  auto a = d.call("GET", "/api/audit/logs", "", cookie);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  auto logs = parse(a.body)["logs"];
  // Only the upsert and the sign-in are listed; the answer has no row for the read that produced
  // it.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["action"], "login");
  EXPECT_EQ(logs[0]["actor"], "ivy");
  EXPECT_EQ(logs[1]["action"], "rbac_user_upsert");
  // The row's hash field is kept out of the answer.
  EXPECT_FALSE(logs[0].contains("sha256Hash"));
  // The role would allow a GET here, so the 405 is about the method and not about permissions.
  EXPECT_EQ(d.call("HEAD", "/api/audit/logs", "", cookie).status, 405);
}

TEST(RBAC, EmptyLogIsAnEmptyList) {
  ApplianceDashboard d;
  // Starting the dashboard writes no audit row, and no rows are encoded as an empty array, not as
  // null.
  EXPECT_EQ(d.call("GET", "/api/audit/logs").body, "{\"logs\":[]}\n");
}

TEST(RBAC, FailedSignInsAnswer401AndAreRecorded) {
  ApplianceDashboard d;
  // No password is given here, so the account exists and is active but cannot be signed in to.
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("nopass", "INVESTIGATOR")).status, 200);
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("gone", "ADMIN", "pw-gone-123", "false")).status, 200);
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("spaced", "ADMIN", " padded ")).status, 200);
  // reason and role are what the audit row must hold. The caller sees neither, since the answer is
  // the same for each case.
  struct Case {
    std::string body;
    std::string reason, role;
  } cases[] = {
      {login("nopass", ""), "wrong password", "INVESTIGATOR"},  // an empty hash matches nothing
      {login("admin", ""), "wrong password", "ADMIN"},          // seeded without a password
      {login("gone", "pw-gone-123"), "unknown or disabled user", "GUARD_VIEW"},
      {login("nobody", "x"), "unknown or disabled user", "GUARD_VIEW"},
      {login("spaced", "padded"), "wrong password", "ADMIN"},  // the password is not trimmed
  };
  for (const Case& c : cases) {
    auto a = d.call("POST", "/api/rbac/login", c.body);
    EXPECT_EQ(a.status, 401) << c.body;
    EXPECT_EQ(a.body, "Invalid credentials\n");
    EXPECT_TRUE(a.headers.values("Set-Cookie").empty());
    // front() needs at least one row, which the upserts above have already written. The newest row
    // belongs to the sign-in just tried.
    auto row = auditRows(d).front();
    EXPECT_EQ(row.action, "login_failed");
    EXPECT_EQ(row.target, "rbac");
    // A known, active user is recorded with the stored role. An unknown or disabled one is
    // recorded as GUARD_VIEW, even "gone", who was created as ADMIN.
    EXPECT_EQ(row.role, c.role) << c.body;
    EXPECT_EQ(row.detailsJson, "{\"reason\":\"" + c.reason + "\"}") << c.body;
  }
  // The same account signs in once the blanks are sent, so the refusal of "padded" above was due
  // to the missing blanks alone.
  EXPECT_EQ(d.call("POST", "/api/rbac/login", login("spaced", " padded ")).status, 200);
}

TEST(RBAC, LoginAndUserBodiesAreChecked) {
  ApplianceDashboard d;
  // text leaves out the final newline, which the comparison adds. Role names are case-sensitive,
  // so "admin" is refused where "ADMIN" is valid, and an oversized body gets the same answer as
  // one that is not JSON.
  struct Case {
    std::string path, body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/rbac/login", "not json", 400, "Invalid login payload"},
      {"/api/rbac/login", "{\"username\":7}", 400, "Invalid login payload"},
      {"/api/rbac/login", "{\"username\":\"   \",\"password\":\"x\"}", 400, "Username is required"},
      {"/api/rbac/login", "{\"username\":\"" + std::string(5000, 'a') + "\"}", 400, "Invalid login payload"},
      {"/api/rbac/users", "{\"username\":\"x\",\"role\":\"admin\"}", 400,
       "Valid username and role (GUARD_VIEW, INVESTIGATOR, ADMIN) required"},
      {"/api/rbac/users", "{\"username\":\" \",\"role\":\"ADMIN\"}", 400,
       "Valid username and role (GUARD_VIEW, INVESTIGATOR, ADMIN) required"},
      {"/api/rbac/users", "{\"username\":\"x\",\"role\":\"ADMIN\",\"active\":\"yes\"}", 400, "Invalid user payload"},
  };
  const std::string badName = "A username holds no control characters and is not \"system\"";
  // The doubled backslashes reach the server as JSON escapes, so the control characters only
  // appear once the body is decoded. "system" is refused after trimming and regardless of case,
  // while "systems" passes, so the whole name is compared and not a prefix. Letters outside ASCII
  // are allowed.
  const Case names[] = {
      {"/api/rbac/users", user("system", "ADMIN"), 400, badName},
      {"/api/rbac/users", user(" SyStem ", "GUARD_VIEW"), 400, badName},
      {"/api/rbac/users", user("j.smith\\n| Exported by: admin", "INVESTIGATOR"), 400, badName},
      {"/api/rbac/users", user("tab\\there", "INVESTIGATOR"), 400, badName},
      {"/api/rbac/users", user("del\\u007f", "INVESTIGATOR"), 400, badName},
      {"/api/rbac/users", user("c1\\u0085", "INVESTIGATOR"), 400, badName},
      {"/api/rbac/users", user("systems", "INVESTIGATOR"), 200, "{\"ok\":true,\"role\":\"INVESTIGATOR\",\"username\":\"systems\"}"},
      {"/api/rbac/users", user("J\u00fcrgen", "INVESTIGATOR"), 200, "{\"ok\":true,\"role\":\"INVESTIGATOR\",\"username\":\"J\u00fcrgen\"}"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(names), std::end(names));
  for (const Case& c : all) {
    auto a = d.call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text + "\n") << c.body;
  }
}

TEST(RBAC, ChangingRoutesTakeJsonFromTheDashboardsOwnPageOnly) {
  ApplianceDashboard d;
  for (const char* path : {"/api/rbac/login", "/api/rbac/users"}) {
    // With false as its last argument the call is refused with 403, before the credentials or the
    // user fields in the body matter.
    auto foreign = d.call("POST", path, login("admin", "x"), "", false);
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(foreign.body, "Open the dashboard on the local appliance.\n");
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + d.host + path;
    req.body = http::RequestBody::bytes(login("admin", "x"));
    // With the dashboard's own origin the request gets past the 403 above. What is left to refuse
    // is the Content-Type, here JSON with a charset parameter, and the answer becomes 415.
    req.headers.set("Origin", "http://" + d.host);
    req.headers.set("Content-Type", "application/json; charset=utf-8");
    auto a = http::Client().send(tasks::Context(), req);
    // Stops the test if no answer came, since the next line reads through a.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 415) << path;
  }
}

TEST(RBAC, UpsertKeepsCreationTimeAndPasswordUnlessGiven) {
  ApplianceDashboard d;
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("zed", "GUARD_VIEW", "first-pass")).status, 200);
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("amy", "INVESTIGATOR", "", "false")).status, 200);
  // The trimmed name finds the existing "zed", so this changes the role instead of adding a user.
  // Password and active are left out and must stay as they were.
  auto a = d.call("POST", "/api/rbac/users", user(" zed ", "INVESTIGATOR"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true,\"role\":\"INVESTIGATOR\",\"username\":\"zed\"}\n");
  // The first password still works although the second upsert did not mention it.
  auto in = d.call("POST", "/api/rbac/login", login("zed", "first-pass"));
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(parse(in.body)["role"], "INVESTIGATOR");

  auto list = d.call("GET", "/api/rbac/users");
  ASSERT_EQ(list.status, 200);
  auto users = parse(list.body)["users"];
  // The seeded admin and the two users made here, in order of name: amy comes before zed although
  // she was added later.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["username"], "admin");
  EXPECT_EQ(users[1]["username"], "amy");
  EXPECT_EQ(users[1]["active"], false);
  EXPECT_EQ(users[2]["username"], "zed");
  EXPECT_EQ(users[2]["active"], true);
  EXPECT_EQ(users[2]["role"], "INVESTIGATOR");
  // Position 0 means the encoded user starts with exactly these keys in this order; the time
  // itself is left open.
  EXPECT_EQ(json::Encode(users[2]).find("{\"username\":\"zed\",\"role\":\"INVESTIGATOR\",\"active\":true,\"createdAt\":\""),
            0u);
  // Searches the raw text, so a key such as password_hash would be found as well.
  EXPECT_EQ(list.body.find("password"), std::string::npos);
}

TEST(RBAC, ANewSignInReplacesTheOldTokenAndDeactivationTakesEffectAtOnce) {
  ApplianceDashboard d;
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("gail", "GUARD_VIEW", "gail-pass")).status, 200);
  const std::string first = userCookie(d.call("POST", "/api/rbac/login", login("gail", "gail-pass")));
  const std::string second = userCookie(d.call("POST", "/api/rbac/login", login("gail", "gail-pass")));
  ASSERT_NE(first, second);
  // The second sign-in made the first token invalid. A token that is no longer valid counts as no
  // sign-in, so the answer names admin and is not an error.
  EXPECT_EQ(parse(d.call("GET", "/api/rbac/me", "", first).body)["username"], "admin");
  EXPECT_EQ(parse(d.call("GET", "/api/rbac/me", "", second).body)["username"], "gail");
  ASSERT_EQ(d.call("POST", "/api/rbac/users", user("gail", "GUARD_VIEW", "", "false")).status, 200);
  // The cookie is the one that just worked; only the active flag has changed, and it is looked at
  // again on this call.
  EXPECT_EQ(parse(d.call("GET", "/api/rbac/me", "", second).body)["username"], "admin");
}

TEST(RBAC, AnOlderHashSignsInAndIsRewritten) {
  ApplianceDashboard d;
  // Opening the vault first makes sure the rbac_users table exists before the insert below.
  ASSERT_TRUE(d.services->vault->open());
  {
    // The row is written past the API because the routes only store new hashes. The inner block
    // closes this connection before the sign-ins use the database.
    SQLite::Database db(d.vaultPath, SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "INSERT INTO rbac_users(username, role, password_hash, active, created_at) "
                            "VALUES('old', 'INVESTIGATOR', ?, 1, '2024-01-01T00:00:00Z')");
    q.bind(1, legacyPasswordHash("legacy-pass"));
    q.exec();
  }
  // A wrong password against the older hash is refused like any other.
  EXPECT_EQ(d.call("POST", "/api/rbac/login", login("old", "wrong")).status, 401);
  ASSERT_EQ(d.call("POST", "/api/rbac/login", login("old", "legacy-pass")).status, 200);
  // A separate read-only connection shows what the sign-in really stored in the file.
  SQLite::Database db(d.vaultPath, SQLite::OPEN_READONLY);
  const std::string stored = db.execAndGet("SELECT password_hash FROM rbac_users WHERE username = 'old'").getString();
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u) << stored;
  EXPECT_TRUE(verifyPassword(stored, "legacy-pass").matches);
  // This time the password is checked against the rewritten hash.
  EXPECT_EQ(d.call("POST", "/api/rbac/login", login("old", "legacy-pass")).status, 200);
}

TEST(RBAC, UnavailableVaultFallsBackToAdminAndFailsTheSignIn) {
  ApplianceDashboard d;
  // A regular file stands where the vault's directory should be, so the database below it can be
  // neither created nor opened.
  d.root.write("/blocked", "a file, not a directory");
  d.restart([&](ServicesSettings& s) { s.vault.dbPathSetting = (d.root.dir() / "blocked" / "vault.db").string(); });
  // Reading the caller's role does not need the vault to work, but the sign-in and both lists
  // below do.
  EXPECT_EQ(parse(d.call("GET", "/api/rbac/me").body)["role"], "ADMIN");
  auto a = d.call("POST", "/api/rbac/login", login("admin", "x"));
  // A 500, not a 401: the credentials could not be checked, which is different from being wrong.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Database unavailable\n");
  EXPECT_EQ(d.call("GET", "/api/rbac/users").body, "Database unavailable\n");
  EXPECT_EQ(d.call("GET", "/api/audit/logs").body, "Failed to read audit log\n");
}

}  // namespace
}  // namespace vorn::backend
