/*
 * Parses RTSP status lines, and whole replies taken from a byte source through one buffer. next()
 * drives the reader: it takes the status line and headers from line() and the body from exact(),
 * and both call fill() when the unread bytes do not suffice. pos_ marks the first unread byte of
 * buf_, so what arrives behind one reply stays there for the next. A failed next() does not put
 * back the lines it consumed.
 */
#include "discovery/rtsp_reply.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace vorn::discovery {

std::optional<int> RtspStatus(std::string_view line) {
  auto f = text::Fields(line);
  if (f.size() < 2 || !f[0].starts_with("RTSP/")) return std::nullopt;
  auto v = text::Atoi(f[1]);
  if (!v || *v < 100 || *v > 599) return std::nullopt;
  return int(*v);
}

RtspLineCheck CheckRtspLine(std::string_view line) {
  auto f = text::Fields(line);
  // Other versions such as RTSP/1.1, which RtspStatus accepts, end here as NotRtsp, the default
  // verdict.
  if (f.size() < 2 || (f[0] != "RTSP/1.0" && f[0] != "RTSP/2.0")) return {};
  const std::string_view code = f[1];
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {RtspLineCheck::InvalidStatus, 0};
  int v = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (v < 100 || v > 599) return {RtspLineCheck::InvalidStatus, 0};
  return {RtspLineCheck::Ok, v};
}

std::vector<std::string> RtspReply::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (text::EqualFold(k, name)) out.push_back(v);
  return out;
}

std::string RtspReply::value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::EqualFold(k, name)) return v;
  return "";
}

RtspReplyReader::RtspReplyReader(ReadSome read, std::size_t totalLimit, std::size_t bufferSize, std::size_t maxBody)
    : read_(std::move(read)), left_(totalLimit), bufferSize_(std::max<std::size_t>(bufferSize, 1)), maxBody_(maxBody) {}

Result<std::size_t> RtspReplyReader::fill() {
  // Dropping the consumed bytes moves the unread ones to index 0, so a caller must rebase any
  // index into buf_ that it kept.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // A spent cap looks to callers just like the end of the source.
  if (left_ == 0) return std::size_t{0};
  const std::size_t want = std::min(left_, bufferSize_);
  const std::size_t have = buf_.size();
  buf_.resize(have + want);
  auto n = read_(buf_.data() + have, want);
  if (!n) {
    buf_.resize(have);
    return n.error();
  }
  // A source that reports more than it was asked for is cut to want, so left_ cannot wrap below
  // zero.
  const std::size_t got = std::min(*n, want);
  buf_.resize(have + got);
  left_ -= got;
  return got;
}

Result<std::string> RtspReplyReader::line() {
  std::size_t scanned = pos_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string out = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    // The search resumes after the bytes already seen: with pos_ 10 and 25 bytes buffered, scanned
    // is 25 and becomes 15 once fill() has dropped the first 10.
    scanned = buf_.size();
    const std::size_t before = pos_;
    auto n = fill();
    scanned -= before;  // fill() moved the unread bytes to the front
    if (!n) return n.error();
    if (*n == 0) {
      if (pos_ == buf_.size()) return Error("rtsp reply: unexpected end");
      std::string out = buf_.substr(pos_);
      pos_ = buf_.size();
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
  }
}

Status RtspReplyReader::exact(std::size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    // Body bytes that arrived together with the headers are used up before the source is asked
    // again.
    if (pos_ == buf_.size()) {
      auto got = fill();
      if (!got) return got.error();
      if (*got == 0) return Error("rtsp reply: body shorter than its length");
    }
    const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return {};
}

Result<RtspReply> RtspReplyReader::next() {
  RtspReply reply;
  auto status = line();
  if (!status) return status.error();
  auto code = RtspStatus(*status);
  if (!code) return Error("rtsp reply: malformed status line");
  reply.status = *code;
  for (;;) {
    auto l = line();
    if (!l) return l.error();
    if (l->empty()) break;
    if ((*l)[0] == ' ' || (*l)[0] == '\t') {
      // A folded continuation of the previous field.
      if (reply.headers.empty()) return Error("rtsp reply: malformed header line");
      std::string_view more = text::Trim(*l, " \t");
      if (!more.empty()) reply.headers.back().second.append(" ").append(more);
      continue;
    }
    auto colon = l->find(':');
    if (colon == std::string::npos || colon == 0) return Error("rtsp reply: malformed header line");
    std::string_view name = std::string_view(*l).substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return Error("rtsp reply: malformed header line");
    reply.headers.emplace_back(std::string(name), std::string(text::Trim(std::string_view(*l).substr(colon + 1), " \t")));
  }
  // With repeated Content-Length headers the first decides. A length outside the range leaves the
  // body empty and pos_ just after the header block.
  if (auto length = text::Atoi(reply.value("Content-Length")); length && *length >= 1 && *length <= (long long)maxBody_) {
    if (Status s = exact(std::size_t(*length), reply.body); !s) return s.error();
  }
  return reply;
}

}  // namespace vorn::discovery
