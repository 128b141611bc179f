#pragma once
// Users and roles: who the caller is (a signed-in user of the vault, else "admin"), the role
// gate of the routes that touch evidence or administration, the sign-in with its in-memory
// token table, and the routes of users, sign-in and the audit log.
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "backend/core/services.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pairing/store.hpp"

namespace vorn::backend {

// The caller's user name and role.
struct RBACCaller {
  std::string username;
  std::string role;
};

// The sign-in table: at most one token per user, kept for the life of the process.
class SignInTable {
 public:
  // A new token for `username`, replacing the user's earlier one.
  std::string issue(const std::string& username);
  std::optional<std::string> userFor(std::string_view token) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> users_;   // token -> user name
  std::map<std::string, std::string, std::less<>> tokens_;  // user name -> token
};

// Whom the role checks ask: the vault's users and the sign-in table of the dashboard's services.
struct Accounts {
  std::shared_ptr<ForensicVault> vault;
  std::shared_ptr<SignInTable> signIns;
  explicit Accounts(const Services& s) : vault(s.vault), signIns(s.signIns) {}
};

// How a paired device is named as an actor: its name, kind and id ("Pixel (paired phone <id>)").
std::string PairedDeviceActor(const pairing::PairedDevice& device);

// A paired device that authenticated the request (over the LAN API), with role ADMIN; else
// the signed-in user with the role stored for it, when the sign-in cookie names a token of
// the table and the user is active with a valid role; in every other case "admin"/ADMIN.
RBACCaller resolveRBACContext(const Accounts& accounts, const http::Request& r);

struct RoleCheck {
  RBACCaller caller;
  bool allowed = false;
};

// Lets the call proceed when the caller's role is one of `allowed`; otherwise records
// access_denied and answers 403 before returning.
RoleCheck requireRole(const Accounts& accounts, http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> allowed);

http::Handler rbacMeHandler(Accounts accounts);
http::Handler rbacLoginHandler(Accounts accounts);
http::Handler rbacUsersHandler(Accounts accounts);
http::Handler auditLogsHandler(Accounts accounts);

// The content rows of users, sign-in and the audit log.
std::vector<RouteRow> RBACRows();

}  // namespace vorn::backend
