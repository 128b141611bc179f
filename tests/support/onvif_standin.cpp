/*
 * Answers SOAP calls over HTTP and, when asked, HTTPS, through one handler the constructor
 * installs. A request for the upload path is hashed and logged; any other passes the optional HTTP
 * Digest check, is parsed and logged, has its WS-Security digest checked and only then reaches the
 * script. The handler logs under mu_ and signals arrived_, on which waitFor sleeps, and the
 * accessors return copies taken under the same lock. The script runs outside that lock, so it may
 * call the accessors. The destructor shuts the server down while the members the handler uses
 * still exist.
 */
#include "support/onvif_standin.hpp"

#include <openssl/evp.h>

#include <pugixml.hpp>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "process/command.hpp"
#include "support/digest_fields.hpp"

namespace vorn::testing {
namespace {

// "tds:GetServices" gives "GetServices", and a name without a colon comes back whole. The result
// points into `name`, so it must not outlive the document that owns the string.
std::string_view local(const char* name) {
  std::string_view n = name;
  auto c = n.find(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// Comparing local names leaves clients free to choose their own prefixes; pugixml's own lookup
// compares the name with its prefix.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  return {};
}

// A missing step gives a null node, which has no children either, so the chain needs no checks and
// its text reads as empty.
pugi::xml_node path(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) n = child(n, name);
  return n;
}

std::string md5Hex(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  return crypto::HexEncode(std::string(reinterpret_cast<char*>(out), len));
}

void answer(http::ResponseWriter& w, const OnvifAnswer& a) {
  if (!a.location.empty()) w.header().set("Location", a.location);
  w.header().set("Content-Type", "application/soap+xml; charset=utf-8");
  w.writeHeader(a.status);
  (void)w.write(a.body);
}

// The raw text between the operation's start and end tags.
std::string operationContent(const std::string& body, std::string_view qualified) {
  const std::string open = "<" + std::string(qualified);
  for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // The name must end right after the match, so a search for "<tds:GetProfile" passes over
    // "<tds:GetProfiles>".
    if (after >= body.size() || (body[after] != '>' && body[after] != ' ' && body[after] != '/')) continue;
    const std::size_t gt = body.find('>', after);
    if (gt == std::string::npos || body[gt - 1] == '/') return "";
    // Taking the last end tag keeps a nested element of the same name inside the content. For
    // "<a:X>12</a:X>" gt is 4 and close is 7, so two characters from position 5 are returned:
    // "12".
    const std::size_t close = body.rfind("</" + std::string(qualified) + ">");
    return close == std::string::npos || close < gt ? "" : body.substr(gt + 1, close - gt - 1);
  }
  return "";
}

}  // namespace

// Recomputes the MD5 answer for qop "auth" from the client's own uri, nc and cnonce. The realm
// "onvif" hashed here must stay the one challenge() sends, or no client's answer would match.
bool OnvifStandin::digestAnswered(const http::Request& r) const {
  auto f = DigestFields(r.header("Authorization"));
  const std::string ha1 = md5Hex(options_.user + ":onvif:" + options_.password);
  const std::string ha2 = md5Hex(r.method() + ":" + f["uri"]);
  const std::string want = md5Hex(ha1 + ":" + nonce_ + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
  return f["username"] == options_.user && f["nonce"] == nonce_ && f["response"] == want;
}

// The nonce stays the same for the life of the object, so a client may reuse it with later
// requests after a single challenge.
void OnvifStandin::challenge(http::ResponseWriter& w) {
  {
    std::lock_guard lock(mu_);
    ++challenges_;
  }
  w.header().set("WWW-Authenticate", "Digest realm=\"onvif\", qop=\"auth\", nonce=\"" + nonce_ + "\"");
  w.writeHeader(401);
}

void OnvifStandin::upload(http::ResponseWriter& w, http::Request& r) {
  OnvifUpload u;
  u.contentType = std::string(r.header("Content-Type"));
  u.contentLength = std::string(r.header("Content-Length"));
  u.httpDigest = digestAnswered(r);
  crypto::Sha256Hasher hash;
  std::string buf(1 << 16, '\0');
  // Hashing in pieces of 64 KiB keeps a large image out of memory; a read of zero bytes marks the
  // end of the body.
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return;
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  u.bytes = hash.size();
  u.sha256 = hash.finishHex();
  {
    std::lock_guard lock(mu_);
    uploads_.push_back(u);
    arrived_.notify_all();
  }
  // The refusal follows the logging, so a client that first tries without credentials appears
  // twice in uploads(), the first time with httpDigest false.
  if (options_.uploadDigest && !u.httpDigest) return challenge(w);
  w.writeHeader(options_.uploadStatus);
}

OnvifStandin::OnvifStandin(Options options, Script script) : options_(std::move(options)), script_(std::move(script)) {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
    if (r.path() == options_.uploadPath) return upload(w, r);
    OnvifRequest req;
    req.path = r.path();
    req.contentType = std::string(r.header("Content-Type"));
    auto body = r.readAll();
    // A body that cannot be read counts as empty; it then fails to parse and gets the
    // InvalidArgVal fault.
    req.body = body ? *body : "";
    if (options_.httpDigest) {
      if (!digestAnswered(r)) return challenge(w);
      req.httpDigest = true;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(req.body.data(), req.body.size())) return answer(w, fault("ter:InvalidArgVal"));
    pugi::xml_node envelope = doc.document_element();
    pugi::xml_node token = path(envelope, {"Header", "Security", "UsernameToken"});
    // pugixml's default parsing drops comments and whitespace-only text, so the first child is the
    // operation element even in an indented envelope.
    pugi::xml_node op = child(envelope, "Body").first_child();
    req.action = std::string(local(op.name()));
    std::string_view opName = op.name();
    // For "tds:GetServices" the prefix is "tds", and the namespace is read from the envelope's
    // xmlns:tds attribute.
    std::string prefix(opName.substr(0, opName.find(':')));
    req.ns = envelope.attribute(("xmlns:" + prefix).c_str()).value();
    req.content = operationContent(req.body, opName);
    req.username = child(token, "Username").text().get();
    auto nonce = crypto::Base64Decode(child(token, "Nonce").text().get());
    const std::string created = child(token, "Created").text().get();
    // The hash covers the decoded nonce bytes, not their Base64 text, followed by Created and the
    // password.
    const std::string digest = nonce ? crypto::Base64Encode(crypto::Sha1(*nonce + created + options_.password)) : "";
    {
      // Logging comes before the password check, so refused requests also show in requests() and
      // count for waitFor(). Those challenged or unparsable have already returned and do not.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      arrived_.notify_all();
    }
    // A nonce of any length but 20 bytes is refused even when its digest is right. The test for a
    // failed decode must stay ahead of the size test, which reads the decoded value.
    if (req.username != options_.user || digest != child(token, "Password").text().get() || !nonce || nonce->size() != 20)
      return answer(w, fault("ter:NotAuthorized"));
    answer(w, script_(req));
  });
  auto a = server_->listen(options_.listen);
  EXPECT_TRUE(a) << (a ? "" : a.error().text());
  if (a) address_ = *a;
  if (!options_.tls) return;
  // The folder is held by a member because caFile() hands out a path inside it for as long as the
  // object lives.
  certDir_ = std::make_unique<TempRoot>();
  cert_ = (certDir_->dir() / "cert.pem").string();
  const std::string key = (certDir_->dir() / "key.pem").string();
  process::Command make("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"});
  EXPECT_TRUE(process::Check(make.run(tasks::Context().withTimeout(std::chrono::seconds(30)))).ok());
  auto tls = http::TlsConfig::fromFiles(cert_, key);
  EXPECT_TRUE(tls) << (tls ? "" : tls.error().text());
  if (!tls) return;
  auto secure = server_->listenTls("127.0.0.1:0", *tls);
  EXPECT_TRUE(secure) << (secure ? "" : secure.error().text());
  if (secure) secureAddress_ = *secure;
}

std::string OnvifStandin::secureUrl(std::string_view p) const { return "https://" + secureAddress_ + std::string(p); }

std::vector<std::string> OnvifStandin::actions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const OnvifRequest& r : requests_) out.push_back(r.action);
  return out;
}

std::vector<OnvifUpload> OnvifStandin::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

bool OnvifStandin::waitFor(std::string_view action, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The whole log is recounted at each wake-up, so requests that came before the call count too:
  // `n` is a total since construction, not a number of new arrivals.
  return arrived_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const OnvifRequest& r : requests_) seen += r.action == action;
    return seen >= n;
  });
}

OnvifStandin::~OnvifStandin() { server_->shutdown(); }

std::string OnvifStandin::url(std::string_view p) const { return "http://" + address_ + std::string(p); }

std::vector<OnvifRequest> OnvifStandin::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int OnvifStandin::challenges() const {
  std::lock_guard lock(mu_);
  return challenges_;
}

// `body` goes in as raw XML, so any text in it must already be escaped.
std::string OnvifStandin::envelope(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
         "xmlns:ter=\"http://www.onvif.org/ver10/error\">\n  <env:Body>" +
         std::string(body) + "</env:Body>\n</env:Envelope>\n";
}

OnvifAnswer OnvifStandin::ok(std::string_view response) { return {200, envelope(response), ""}; }

OnvifAnswer OnvifStandin::fault(std::string_view subcode, int status) {
  return {status,
          envelope("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>" + std::string(subcode) +
                   "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">refused</env:Text>"
                   "</env:Reason></env:Fault>"),
          ""};
}

}  // namespace vorn::testing
