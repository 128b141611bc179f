/*
 * Finds out who is calling, decides what that caller may do, and serves sign-in, user
 * administration and the audit log. A sign-in checks the password against the vault, then issues a
 * random token and sends it as a cookie; later requests bring it back, and the token leads to a
 * name and the name to the role stored in the vault. Gated handlers ask for the role first and
 * return at once when refused, because the answer is already written. The token table lives in
 * memory and is shared by the handlers, as is the vault.
 */
#include "backend/users/rbac.hpp"

#include "backend/users/audit_log.hpp"
#include "backend/users/forensic_vault.hpp"
#include "backend/users/passwords.hpp"
#include "crypto/random.hpp"
#include "http/cookies.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "pairing/routes.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view UserCookie = "korvel_vorn_user";
// Sent but not read back here: a signed-in user's role comes from the vault, so editing this
// cookie changes no rights.
constexpr std::string_view RoleCookie = "korvel_vorn_role";
constexpr std::size_t MaxBodyBytes = 4096;

struct LoginBody {
  std::string username;
  std::string password;
  void fromJson(json::Fields& f) { f.get("username", username).get("password", password); }
};

struct UserBody {
  std::string username;
  std::string role;
  std::string password;
  // Optional, so that a body without the field can be told from one that says false.
  std::optional<bool> active;
  void fromJson(json::Fields& f) { f.get("username", username).get("role", role).get("password", password).get("active", active); }
};

// The listing's form of a user. It has no field for the password hash, so the answer cannot carry
// one.
struct RBACUser {
  std::string username;
  std::string role;
  bool active = false;
  std::string createdAt;
  json::Value toJson() const {
    return json::Object().always("username", username).always("role", role).always("active", active).always("createdAt", createdAt).value();
  }
};

// A stored hash of a password nobody has, so an unknown user costs a sign-in the same work.
const std::string& decoyHash() {
  // Computed on the first call and then kept; C++ initialises a local static once even when
  // several sign-ins arrive together.
  static const std::string hash = hashPassword(crypto::NewToken());
  return hash;
}

void writeJsonText(http::ResponseWriter& w, int status, const json::Value& v) {
  http::WriteJson(w, status, std::string_view(json::EncodeLine(v)));
}
void writeSorted(http::ResponseWriter& w, int status, const json::SortedValue& v) {
  http::WriteJson(w, status, std::string_view(json::Encode(v) + "\n"));
}

// The changing routes take JSON only (their rows take them from the dashboard's own page only).
bool refuseForeignOrNotJson(http::ResponseWriter& w, const http::Request& r) {
  // True means the 415 is already written, so the handler must return without writing more.
  if (!json::IsJsonContentType(r.header("Content-Type"))) {
    http::WriteError(w, 415, "Send the request as JSON.");
    return true;
  }
  return false;
}

// False covers a failed read and a failed decode alike; the handlers answer both with 400.
template <class T>
bool readBody(http::Request& r, T& dest) {
  auto body = r.readAtMost(MaxBodyBytes);
  if (!body) return false;
  return json::DecodeFirst(*body, MaxBodyBytes, dest, json::Mode::Lenient).ok();
}

// Names go into audit rows and captions as they stand. "system" is the vault's own actor
// for events without one: a user of that name could not be told from it.
bool validUserName(std::string_view name) {
  // The comparison ignores case, so "System" is refused as well. The ranges below are the control
  // characters: 0x1f and 0x7f to 0x9f are refused, while 0x20, the space, passes. An empty name
  // passes too, so the caller tests for that first.
  if (!text::ValidUtf8(name) || text::EqualFold(name, "system")) return false;
  return !text::AnyRune(name, [](unsigned r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); });
}

json::SortedValue okAnswer(const std::string& role, const std::string& name) {
  return json::SortedValue{{"ok", true}, {"role", role}, {"username", name}};
}

}  // namespace

// Both maps change under one lock, so each stays the reverse of the other. When a user signs in
// twice and gets T1 and then T2, the entry for T1 is erased and userFor(T1) finds nothing. Without
// that erase users_ would grow with every sign-in.
std::string SignInTable::issue(const std::string& username) {
  std::string token = crypto::NewToken();
  std::lock_guard lock(mu_);
  if (auto old = tokens_.find(username); old != tokens_.end()) users_.erase(old->second);
  tokens_[username] = token;
  users_[token] = username;
  return token;
}

std::optional<std::string> SignInTable::userFor(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(token);
  if (it == users_.end()) return std::nullopt;
  // Returns a copy, since another thread may erase the entry as soon as the lock is released.
  return it->second;
}

void SignInTable::clear() {
  std::lock_guard lock(mu_);
  users_.clear();
  tokens_.clear();
}

std::string PairedDeviceActor(const pairing::PairedDevice& device) {
  return device.name + " (paired " + device.role + " " + device.id + ")";
}

RBACCaller resolveRBACContext(const Accounts& accounts, const http::Request& r) {
  // A paired device acts with the appliance's own rights, under its own name in the log.
  if (auto device = pairing::AttachedDevice(r)) return {PairedDeviceActor(*device), std::string(RoleAdmin)};
  RBACCaller fallback{"admin", std::string(RoleAdmin)};
  auto token = http::Cookie(r, UserCookie);
  if (!token) return fallback;
  auto name = accounts.signIns->userFor(*token);
  if (!name) return fallback;
  auto conn = accounts.vault->open();
  if (!conn) return fallback;
  // The role is looked up for each request and not kept beside the token, so a changed role counts
  // from the user's next request on.
  auto user = (*conn)->findUser(*name);
  // The order matters: first the failed query, then the missing row, and only then the fields of
  // the user.
  if (!user || !*user || !(*user)->active || !validRole((*user)->role)) return fallback;
  return {*name, (*user)->role};
}

RoleCheck requireRole(const Accounts& accounts, http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> allowed) {
  RBACCaller caller = resolveRBACContext(accounts, r);
  // Roles are compared as plain text with no ranking among them: ADMIN passes only where it is
  // listed, which is why the audit log's route names both ADMIN and INVESTIGATOR.
  for (std::string_view role : allowed)
    if (caller.role == role) return {std::move(caller), true};
  (void)recordAuditEvent(*accounts.vault, caller.username, caller.role, "access_denied", r.path(),
                         {{"method", r.method()}, {"reason", std::string("insufficient role")}});
  // The result of the audit write is dropped, so the 403 goes out even when the refusal could not
  // be recorded.
  http::WriteError(w, 403, "Forbidden: insufficient role permissions (" + caller.role + ").");
  return {std::move(caller), false};
}

http::Handler rbacMeHandler(Accounts accounts) {
  return [accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    RBACCaller c = resolveRBACContext(accounts, r);
    // GUARD_VIEW ends up with liveWall alone, INVESTIGATOR with everything but systemAdmin, and
    // ADMIN with all six.
    const bool investigator = c.role == RoleInvestigator || c.role == RoleAdmin;
    json::SortedValue permissions{{"auditRead", investigator},   {"forensicExport", investigator},
                               {"liveWall", true},            {"playback", investigator},
                               {"semanticSearch", investigator}, {"systemAdmin", c.role == RoleAdmin}};
    writeSorted(w, 200, json::SortedValue{{"permissions", permissions}, {"role", c.role}, {"username", c.username}});
  };
}

http::Handler rbacLoginHandler(Accounts accounts) {
  return [accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    if (refuseForeignOrNotJson(w, r)) return;
    LoginBody body;
    if (!readBody(r, body)) return http::WriteError(w, 400, "Invalid login payload");
    // Only the name is trimmed; the password is checked exactly as sent.
    const std::string name(text::Trim(body.username));
    if (name.empty()) return http::WriteError(w, 400, "Username is required");
    auto conn = accounts.vault->open();
    if (!conn) return http::WriteError(w, 500, "Database unavailable");

    auto user = (*conn)->findUser(name);
    // A failed lookup, an unknown name and a disabled user share this branch. The answer has the
    // same status and text as the one for a wrong password, so it does not tell which names exist;
    // the difference shows only in the audit row's reason.
    if (!user || !*user || !(*user)->active) {
      (void)verifyPassword(decoyHash(), body.password);
      (void)recordAuditEvent(*accounts.vault, name, RoleGuardView, "login_failed", "rbac", {{"reason", std::string("unknown or disabled user")}});
      return http::WriteError(w, 401, "Invalid credentials");
    }
    const VaultUser& u = **user;
    PasswordCheck check = verifyPassword(u.passwordHash, body.password);
    if (!check.matches) {
      (void)recordAuditEvent(*accounts.vault, name, u.role, "login_failed", "rbac", {{"reason", std::string("wrong password")}});
      return http::WriteError(w, 401, "Invalid credentials");
    }
    // The plain password is at hand only during a sign-in, so this is the time to renew the hash.
    // A failure is logged and the sign-in goes on; the old hash stays and the next sign-in tries
    // again.
    if (check.outdated) {
      // Rewrites the older form, unless the password was changed meanwhile.
      auto st = (*conn)->renewPasswordHash(name, u.passwordHash, hashPassword(body.password));
      if (!st) log::Printf("password hash of {} not renewed: {}", name, st.error().text());
    }
    // Issued only after the password matched. The token from the user's earlier sign-in stops
    // working here.
    const std::string token = accounts.signIns->issue(name);
    http::AddSetCookie(w, {std::string(UserCookie), token, "/", true, false, http::SameSite::Lax});
    http::AddSetCookie(w, {std::string(RoleCookie), u.role, "/", false, false, http::SameSite::Lax});
    (void)recordAuditEvent(*accounts.vault, name, u.role, "login", "dashboard", {{"method", std::string("password")}});
    writeSorted(w, 200, okAnswer(u.role, name));
  };
}

http::Handler rbacUsersHandler(Accounts accounts) {
  return [accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    // One handler serves both the GET and the POST row. The role is checked before the body is
    // read.
    RoleCheck gate = requireRole(accounts, w, r, {RoleAdmin});
    if (!gate.allowed) return;
    // Reading needs no JSON content type, so the check below applies to the saving call only.
    const bool listing = r.method() == "GET" || r.method() == "HEAD";
    if (!listing && refuseForeignOrNotJson(w, r)) return;
    auto conn = accounts.vault->open();
    if (!conn) return http::WriteError(w, 500, "Database unavailable");

    if (listing) {
      auto users = (*conn)->users();
      // A failure while stepping through the rows reads "Scan failed"; one while preparing the
      // query reads "Query failed".
      if (!users) return http::WriteError(w, 500, users.error().is(VaultRowFailed) ? "Scan failed" : "Query failed");
      json::Value list = json::Value::array();
      for (const VaultUser& u : *users) list.push_back(RBACUser{u.username, u.role, u.active, u.createdAt}.toJson());
      return writeJsonText(w, 200, json::Object().always("users", list).value());
    }

    UserBody body;
    if (!readBody(r, body)) return http::WriteError(w, 400, "Invalid user payload");
    const std::string name(text::Trim(body.username));
    if (name.empty() || !validRole(body.role))
      return http::WriteError(w, 400, "Valid username and role (GUARD_VIEW, INVESTIGATOR, ADMIN) required");
    if (!validUserName(name))
      return http::WriteError(w, 400, "A username holds no control characters and is not \"system\"");
    // A body without "active" saves the user as active, even one that was disabled before.
    const bool active = body.active.value_or(true);
    // An empty hash tells saveUser to keep the stored one, so a role can be changed without
    // knowing the password. A new user saved this way cannot sign in until a password is set, as
    // verifyPassword matches nothing against an empty text.
    const std::string hash = body.password.empty() ? std::string() : hashPassword(body.password);
    // Counts for a new user only; saveUser leaves the creation time of an existing row alone.
    const std::string now = vaultNow(accounts.vault->system());
    auto saved = (*conn)->saveUser(VaultUser{name, body.role, hash, active, now});
    // Returns before the audit row is written, so the log records only saves that succeeded.
    if (!saved) {
      log::Printf("rbac user {} not saved: {}", name, saved.error().text());
      return http::WriteError(w, 500, "Failed to save user");
    }
    (void)recordAuditEvent(*accounts.vault, gate.caller.username, gate.caller.role, "rbac_user_upsert", name,
                           {{"active", active}, {"role", body.role}});
    writeSorted(w, 200, okAnswer(body.role, name));
  };
}

http::Handler auditLogsHandler(Accounts accounts) {
  return [accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    if (!requireRole(accounts, w, r, {RoleAdmin, RoleInvestigator}).allowed) return;
    // Comes after the role check, so a caller without the role gets 403 whatever the method.
    if (r.method() != "GET") return http::WriteError(w, 405, "immutable_audit_log is read-only");
    auto rows = accounts.vault->listAuditLogs(150);
    if (!rows) return http::WriteError(w, 500, "Failed to read audit log");
    json::Value logs = json::Value::array();
    for (const AuditLogEntry& e : *rows) logs.push_back(e.toJson());
    writeJsonText(w, 200, json::Object().always("logs", logs).value());
  };
}

// Each handler gets its own Accounts, but the pointers in them lead to the services' one vault and
// one sign-in table; that is how a token issued by the login route is known to the others. The two
// POST rows carry the same-origin condition, as the handlers themselves check only the content
// type.
std::vector<RouteRow> RBACRows() {
  return {
      {RouteScope::Both, "GET /api/rbac/me", [](RouterState& s) { return rbacMeHandler(Accounts(s.services)); }},
      {RouteScope::Both, "POST /api/rbac/login", [](RouterState& s) { return rbacLoginHandler(Accounts(s.services)); },
       SameOrigin("Open the dashboard on the local appliance.")},
      {RouteScope::Both, "GET /api/rbac/users", [](RouterState& s) { return rbacUsersHandler(Accounts(s.services)); }},
      {RouteScope::Both, "POST /api/rbac/users", [](RouterState& s) { return rbacUsersHandler(Accounts(s.services)); },
       SameOrigin("Open the dashboard on the local appliance.")},
      {RouteScope::Both, "GET /api/audit/logs", [](RouterState& s) { return auditLogsHandler(Accounts(s.services)); }},
  };
}

}  // namespace vorn::backend
