/*
 * Answers the cloud client's HTTPS requests from in-memory maps and records them for the test to
 * inspect. serve logs a request, offers it to the intercept, then passes uploads to store and the
 * rest to api or a fixed answer. A backup runs in order: enroll links a token to a license,
 * reserve hands out an upload address, a PUT stores the object, and commit confirms it once the
 * sizes agree. Request handlers and the test share this state under mu_, and changed_ wakes
 * waitFor.
 */
#include "support/cloud_standin.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "crypto/encoding.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "support/time_scale.hpp"

namespace vorn::testing {
namespace {

constexpr std::string_view ApiPath = "/api/v1/vorn-cloud/";

// A missing key and a value that is not a string both give "", so callers need only one check.
std::string text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

json::Value statusJson(const CloudStandIn::Account& a, bool available) {
  json::Value v = json::Value::object();
  v["licenseId"] = a.license;
  v["name"] = a.name;
  v["available"] = available;
  v["active"] = a.active;
  v["uploadMbps"] = a.uploadMbps;
  v["quotaBytes"] = a.quotaBytes;
  if (!a.message.empty()) v["message"] = a.message;
  return v;
}

CloudStandIn::Answer jsonAnswer(const json::Value& v, int status = 200) { return {status, json::Encode(v), ""}; }

}  // namespace

CloudStandIn::CloudStandIn() {
  auto issued = ca_.issue({std::string(cloudservice::DefaultHost), std::string(cloudservice::DefaultPresignedDomain),
                           "*." + std::string(cloudservice::DefaultPresignedDomain), SiteHost});
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  auto tls = http::TlsConfig::fromFiles(issued.cert, issued.key);
  EXPECT_TRUE(tls) << tls.error().text();
  if (!tls) return;
  auto bound = server_->listenTls("127.0.0.1:0", *tls);
  EXPECT_TRUE(bound) << bound.error().text();
  if (bound) address_ = *bound;
}

// Stops the server first: the mutex and maps its handlers use are declared after server_, so they
// would be destroyed before it.
CloudStandIn::~CloudStandIn() { server_->shutdown(); }

cloudservice::Settings CloudStandIn::settings() const {
  cloudservice::Settings s;
  s.caFile = ca_.caFile();
  // Every host and port goes to this server: nothing a test does can leave loopback.
  s.connectTo = {"::" + address_};
  return s;
}

void CloudStandIn::addCode(const std::string& code, Account account) {
  std::lock_guard lock(mu_);
  // enroll takes only the license from this copy; backup answers read accounts_, so a later
  // setAccount takes effect without changing codes_.
  codes_[code] = account;
  accounts_[account.license] = account;
}

void CloudStandIn::setAccount(Account account) {
  std::lock_guard lock(mu_);
  accounts_[account.license] = account;
}

void CloudStandIn::setAvailable(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

void CloudStandIn::setReserveMbps(std::int64_t mbps) {
  std::lock_guard lock(mu_);
  reserveMbps_ = mbps;
}

void CloudStandIn::intercept(Intercept f) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(f);
}

void CloudStandIn::putObject(const std::string& key, Object o) {
  std::lock_guard lock(mu_);
  objects_[key] = o;
}

std::vector<CloudStandIn::Call> CloudStandIn::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int CloudStandIn::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) n += c.method == method && c.path.rfind(prefix, 0) == 0;
  return n;
}

bool CloudStandIn::waitFor(const std::string& method, const std::string& prefix, int n,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts inline because mu_ is already held and count() would lock it again. serve records a
  // call before answering it, so true does not mean that the answer was sent or an upload stored.
  return changed_.wait_for(lock, scaled(limit), [&] {
    int seen = 0;
    for (const Call& c : calls_) seen += c.method == method && c.path.rfind(prefix, 0) == 0;
    return seen >= n;
  });
}

std::map<std::string, CloudStandIn::Object> CloudStandIn::objects() const {
  std::lock_guard lock(mu_);
  return objects_;
}

std::set<std::string> CloudStandIn::committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

std::string CloudStandIn::tokenOf(const std::string& license) const {
  std::lock_guard lock(mu_);
  for (const auto& [token, l] : tokens_)
    if (l == license) return token;
  return "";
}

void CloudStandIn::serve(http::ResponseWriter& w, http::Request& r) {
  Call c{r.method(), r.host(), r.path(), "", std::string(r.header("Authorization")), ""};
  if (auto q = r.target().find('?'); q != std::string::npos) c.query = r.target().substr(q + 1);
  // An upload's body is left for store to stream, so its recorded call, and the one the intercept
  // sees, has an empty body.
  const bool upload = r.method() == "PUT";
  if (!upload) {
    r.limitBody(1 << 20);
    c.body = r.readAll().valueOr("");
  }
  Intercept hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    changed_.notify_all();
    // Copied so that it runs without mu_; a hook may then call calls() or setAccount() without
    // deadlocking.
    hook = intercept_;
  }
  std::optional<Answer> a = hook ? hook(c) : std::nullopt;
  // An intercepted upload skips store, so its object is not kept.
  if (!a && upload) return store(w, r, c);
  if (!a) {
    std::lock_guard lock(mu_);
    if (c.path.rfind(ApiPath, 0) == 0) {
      a = api(c, c.path.substr(ApiPath.size()));
    } else if (c.path == "/api/v1/vorn-guard/events" && c.method == "POST") {
      a = Answer{200, "{}", ""};
    } else {
      a = Answer{404, "{}", ""};
    }
  }
  if (!a->location.empty()) w.header().set("Location", a->location);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(a->status);
  (void)w.write(a->body);
}

// Under mu_.
CloudStandIn::Answer CloudStandIn::api(const Call& c, const std::string& endpoint) {
  const std::string bearer = c.authorization.rfind("Bearer ", 0) == 0 ? c.authorization.substr(7) : "";
  auto body = json::ParseFirst(c.body);
  // A body that does not parse to an object becomes an empty one, so its fields read as "" and
  // size as 0.
  json::Value in = body && body->is_object() ? *body : json::Value::object();
  if (endpoint == "enroll" && c.method == "POST") {
    auto it = codes_.find(text(in, "code"));
    const std::string token = text(in, "token");
    // A refused enroll still answers 200; the empty licenseId is what tells the client.
    if (it == codes_.end() || token.size() != 43 || text(in, "fingerprint").empty())
      return jsonAnswer({{"licenseId", ""}});
    tokens_[token] = it->second.license;
    return jsonAnswer({{"licenseId", it->second.license}});
  }
  if (endpoint == "status" && c.method == "GET") return jsonAnswer({{"available", available_}});
  if (endpoint == "push" && c.method == "POST") return {200, "{}", ""};
  auto owner = tokens_.find(bearer);
  // enroll, status and push were handled above without a bearer; whatever gets here needs a token
  // that enroll has linked.
  if (endpoint != "backup" || owner == tokens_.end()) return {401, R"({"error":"unauthorized"})", ""};
  const Account& account = accounts_[owner->second];
  if (c.method == "GET") return jsonAnswer(statusJson(account, available_));
  const std::string action = text(in, "action"), camera = text(in, "camera"), name = text(in, "name");
  const std::uint64_t size = in.contains("size") && in["size"].is_number_unsigned() ? in["size"].get<std::uint64_t>() : 0;
  // For license L1, camera c2 and name a.mp4 this is "L1/c2/a.mp4". objects_ keys are URL paths,
  // so the same clip is "/L1/c2/a.mp4" there, while committed_ has no leading slash.
  const std::string clip = account.license + "/" + camera + "/" + name;
  if (action == "reserve") {
    // A clip already committed gets no upload address, so the client has nothing to send.
    if (committed_.count(clip)) return jsonAnswer({{"ready", true}});
    const std::string address = std::string("https://") + UploadHost + "/" + clip +
                                "?X-Amz-Credential=test&X-Amz-Signature=" + crypto::HexEncode(crypto::RandomBytes(16));
    return jsonAnswer({{"ready", false}, {"uploadUrl", address}, {"uploadMbps", reserveMbps_}});
  }
  if (action == "commit") {
    auto it = objects_.find("/" + clip);
    // Only the byte count is compared, not the hash. On a mismatch committed_ stays unchanged, so
    // another reserve hands out a new address.
    bool ready = it != objects_.end() && it->second.bytes == size;
    if (ready) committed_.insert(clip);
    return jsonAnswer({{"ready", ready}});
  }
  return {400, R"({"error":"unknown action"})", ""};
}

void CloudStandIn::store(http::ResponseWriter& w, http::Request& r, const Call& c) {
  const bool signedAddress = c.query.find("X-Amz-Signature=") != std::string::npos;
  crypto::Sha256Hasher hash;
  std::string buf(64 * 1024, '\0');
  bool complete = true;
  // Reads and hashes in 64 KiB pieces without mu_, so a slow upload does not block other requests
  // or the test.
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      complete = false;
      break;
    }
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  int status = 200;
  {
    // The existence check and the insert share one lock: of two simultaneous If-None-Match "*"
    // uploads to one key, one is stored and the other gets 412.
    std::lock_guard lock(mu_);
    if (!signedAddress) {
      status = 403;
    } else if (r.header("If-None-Match") == "*" && objects_.count(c.path)) {
      status = 412;
    } else if (complete && (r.contentLength() < 0 || std::uint64_t(r.contentLength()) == hash.size())) {
      // Braces evaluate left to right, so the size is read before finishHex ends the hash.
      objects_[c.path] = Object{hash.size(), hash.finishHex()};
    } else {
      status = 400;
    }
    changed_.notify_all();
  }
  w.writeHeader(status);
}

}  // namespace vorn::testing
