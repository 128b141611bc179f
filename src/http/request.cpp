/*
 * Holds the state of one request: its target split into path and query, values attached by key,
 * and a body read through an optional size limit. The body comes either from a borrowed source or
 * from a string the request owns, and read is the one gate to both, so readAll and readAtMost obey
 * the same limit. Query lookups walk the raw query on each call and store nothing. Between
 * requests, resetForServer clears the state that must not carry over.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cstring>

#include "url/url.hpp"

namespace vorn::http {

const ErrorKind RequestBodyTooLarge{"http: request body too large"};

namespace {

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

// A target that does not parse is used whole as an unescaped path, so construction never fails.
Request::Request(std::string method, std::string_view target) : method_(std::move(method)) {
  if (!setTargetFromWire(target)) setPath(std::string(target));
}

void Request::setLocal(std::string_view key, std::string value) {
  for (auto& [k, v] : locals_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  locals_.emplace_back(std::string(key), std::move(value));
}

// The view points into the stored value and holds until that value or the list changes.
std::optional<std::string_view> Request::local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

void Request::resetForServer() {
  headers_.clear();
  pathValues_.clear();
  locals_.clear();
  // The pointer may lead into ownedBody_, so it is cleared before the owner lets go.
  body_ = nullptr;
  ownedBody_.reset();
  limit_ = -1;
  overLimit_ = false;
  contentLength_ = 0;
  host_.clear();
  rawQuery_.clear();
  context_.reset();
}

namespace {

// An origin-form target of letters, digits, "-", "_", ".", "~" and "/" only, as nearly every
// request for a page or a file is: it parses to itself, with no query.
bool plainPath(std::string_view target) {
  if (target.empty() || target[0] != '/' || target.starts_with("//")) return false;
  for (unsigned char c : target) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || c == '/';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

// Reads method_, which must be set beforehand. On false, target_ and rawQuery_ have already
// changed while the path keeps its old value, so the caller has to deal with the path, as the
// constructor does.
bool Request::setTargetFromWire(std::string_view target) {
  target_.assign(target);
  rawQuery_.clear();
  // The authority form belongs to CONNECT alone.
  if (method_ == "CONNECT" && !target.empty() && target.front() != '/' && target.find("://") == std::string_view::npos) {
    host_.assign(target);
    path_.clear();
    escapedPath_.clear();
    return true;
  }
  if (plainPath(target)) {
    // Nothing to unescape or escape: the target is both forms of the path.
    path_.assign(target);
    escapedPath_.assign(target);
    return true;
  }
  auto u = url::ParseRequestURI(target);
  // An opaque target ("scheme:text") names no path to serve.
  if (!u || !u->opaque.empty()) return false;
  if (u->isAbs()) host_ = u->host;
  rawQuery_ = std::move(u->rawQuery);
  if (u->path.empty()) {
    path_ = "/";
    escapedPath_ = "/";
  } else {
    // The escaped form is taken first, because the next line moves the path out of the parsed URL.
    escapedPath_ = u->escapedPath();
    path_ = std::move(u->path);
  }
  return true;
}

void Request::setPath(std::string path, std::string escapedPath) {
  path_ = std::move(path);
  escapedPath_ = escapedPath.empty() ? url::EscapeFullPath(path_) : std::move(escapedPath);
}

// Returning false ends the walk at the first match. An absent key and an empty value both give "";
// hasQuery tells them apart.
std::string Request::query(std::string_view key) const {
  std::string out;
  (void)url::EachQueryPair(rawQuery_, [&](std::string& k, std::string& v) {
    if (k != key) return true;
    out = std::move(v);
    return false;
  });
  return out;
}

bool Request::hasQuery(std::string_view key) const {
  bool found = false;
  (void)url::EachQueryPair(rawQuery_, [&](std::string& k, std::string&) {
    // found is overwritten for each pair, so the walk has to stop at a match or a later pair would
    // undo it.
    found = k == key;
    return !found;
  });
  return found;
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> out;
  (void)url::EachQueryPair(rawQuery_, [&](std::string& k, std::string& v) {
    if (k == key) out.push_back(std::move(v));
    return true;
  });
  return out;
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::string(value));
}


// The source is borrowed and must outlive the reads. A limit set earlier stays in force, unlike
// with setBody.
void Request::attachBody(BodySource* source, std::int64_t contentLength) {
  body_ = source;
  contentLength_ = contentLength;
}

void Request::setBody(std::string body) {
  // Taken before the next line moves the string away.
  contentLength_ = std::int64_t(body.size());
  ownedBody_ = std::make_shared<MemoryBody>(std::move(body));
  body_ = ownedBody_.get();
  limit_ = -1;
  overLimit_ = false;
}

void Request::limitBody(std::int64_t max) {
  // A negative limit_ means no limit, so a negative max becomes 0 and allows no bytes.
  limit_ = max < 0 ? 0 : max;
  overLimit_ = false;
}

// limit_ counts the bytes still allowed. With 10 left and a large buffer, 11 are asked for. If 10
// arrive, the limit drops to 0 and the next call probes with a single byte. If 11 arrive, the
// caller gets 10 and the call after that fails.
Result<std::size_t> Request::read(char* buf, std::size_t n) {
  if (overLimit_) return Error("http: request body too large", &RequestBodyTooLarge);
  if (!body_ || n == 0) return std::size_t(0);
  if (limit_ < 0) return body_->read(buf, n);
  // Ask for one byte more than is left: it tells "at the limit" from "past it".
  std::size_t want = std::min<std::size_t>(n, std::size_t(limit_) + 1);
  auto got = body_->read(buf, want);
  if (!got) return got;
  if (std::int64_t(*got) <= limit_) {
    limit_ -= std::int64_t(*got);
    return got;
  }
  std::size_t keep = std::size_t(limit_);
  limit_ = 0;
  overLimit_ = true;
  body_->tooLarge();
  // Returning 0 here would look like the end of the body, so the error comes at once.
  if (keep == 0) return Error("http: request body too large", &RequestBodyTooLarge);
  return keep;
}

// Gathers pieces until a read of 0 bytes marks the end; on an error the bytes gathered so far are
// discarded.
Result<std::string> Request::readAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

Result<std::string> Request::readAtMost(std::size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    // The last request shrinks to what is missing: for n = 20000, at most 16384 bytes and then at
    // most 3616 after a full first read. A result shorter than n means the body ended.
    auto got = read(buf, std::min(sizeof buf, n - out.size()));
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

const tasks::Context& Request::context() const {
  // Built on first use and kept, so later calls return the same context until resetForServer drops
  // it.
  if (!context_) context_ = tasks::Context::fromToken(stop_);
  return *context_;
}

}  // namespace vorn::http
