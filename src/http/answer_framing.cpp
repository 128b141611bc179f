/*
 * Frames one HTTP/1.x answer at a time: status line, header fields and a body with a length, in
 * chunks or ended by closing. begin() resets the state, writeHeader() fixes the status and builds
 * the head, write() collects body bytes, and finish() sends what is left. The head is held back
 * until commit(), so that a small answer can still get an exact Content-Length. A failed send is
 * remembered in failure_ and returned by later writes.
 */
#include "http/answer_framing.hpp"

#include <charconv>
#include <ctime>

#include "http/http_time.hpp"
#include "http/status.hpp"
#include "text/ascii.hpp"

namespace vorn::http {

extern const ErrorKind BodyNotAllowed;
extern const ErrorKind ContentLengthExceeded;

namespace detail {
namespace {

constexpr std::size_t BodyBufferLimit = 8192;  // answers this small get a Content-Length

// The Date header's text, made once per second per thread.
std::string_view dateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // The text is formatted anew only when the second changes.
  if (now != last) {
    last = now;
    text = FormatHttpTime(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

void appendValue(std::string& out, std::string_view v) {
  // Line breaks in a value would start a new header: write them as blanks.
  std::size_t start = out.size();
  out.append(v);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  // Room for the 20 digits of the largest 64-bit value; its hex form needs 16.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendHex(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

void appendField(std::string& out, std::string_view k, std::string_view v) {
  // A field with an invalid name is left out whole, without an error.
  if (!ValidFieldName(k)) return;
  out += k;
  out += ": ";
  appendValue(out, v);
  out += "\r\n";
}

}  // namespace

// Must run before each answer, since a status left in status_ would make writeHeader() return at
// once. Versions are written as 10 for HTTP/1.0, where staying open has to be announced.
void AnswerFraming::begin(int version, bool isHead, bool keepAlive) {
  version_ = version;
  h_.clear();
  status_ = 0;
  committed_ = chunked_ = false;
  failure_.reset();
  written_ = 0;
  declared_ = -1;
  body_.clear();
  isHead_ = isHead;
  closeAfter_ = !keepAlive;
  keepAlive10_ = keepAlive && version_ == 10;
}

void AnswerFraming::writeHeader(int code) {
  // The first final status stands; later calls change nothing.
  if (status_ != 0) return;
  if (code < 100 || code > 999) code = 500;
  // 101 is left out because it is the final answer on this exchange, not an interim one.
  if (code >= 100 && code < 200 && code != 101) {
    // An interim answer goes out at once; the final status comes later.
    std::string interim;
    startHead(interim, code);
    for (const auto& [k, v] : h_) appendField(interim, k, v);
    interim += "\r\n";
    (void)send(interim);
    return;
  }
  status_ = code;
  bodyAllowed_ = !(code == 204 || code == 304 || code < 200);
  head_.clear();
  startHead(head_, code);
  declared_ = -1;
  hasDate_ = false;
  for (const auto& [k, v] : h_) {
    if (text::EqualFold(k, "Content-Length")) {
      // These answers carry no length; a 304 may still state one.
      if (code == 204 || code < 200) continue;
      std::uint64_t n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      // Only a text that is a number from end to end counts: "12x" or an empty value is dropped,
      // and the framing is chosen as if no length had been given.
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) continue;
      declared_ = std::int64_t(n);
      continue;  // written with the framing
    } else if (text::EqualFold(k, "Transfer-Encoding")) {
      continue;  // framing is ours
    } else if (text::EqualFold(k, "Connection")) {
      if (HeaderHasToken(v, "close")) closeAfter_ = true;
      continue;  // written with the framing below
    } else if (text::EqualFold(k, "Date")) {
      hasDate_ = true;
    }
    appendField(head_, k, v);
  }
}


Status AnswerFraming::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (failure_) return *failure_;
  if (data.empty()) return {};
  if (!bodyAllowed_ || isHead_) {
    if (isHead_ && bodyAllowed_) {
      // The bytes of a HEAD answer are counted but not kept, so finish() can state the length a
      // GET would have had.
      written_ += std::int64_t(data.size());
      return {};
    }
    return Error("http: request method or response status code does not allow body", &BodyNotAllowed);
  }
  // The write is refused whole: with 10 declared and 8 written, 3 more bytes send and count
  // nothing.
  if (declared_ >= 0 && written_ + std::int64_t(data.size()) > declared_) {
    return Error("http: wrote more than the declared Content-Length", &ContentLengthExceeded);
  }
  written_ += std::int64_t(data.size());
  if (!committed_) {
    // The whole declared body, or more than is worth holding: it leaves with the head.
    bool whole = declared_ >= 0 && written_ == declared_;
    // With 8000 bytes held, 300 more would pass 8192, so the head, the held bytes and the new ones
    // leave together.
    if (!whole && body_.size() + data.size() <= BodyBufferLimit) {
      body_.append(data);
      return {};
    }
    return commit(false, data);
  }
  if (body_.size() + data.size() <= BodyBufferLimit) {
    body_.append(data);
    return {};
  }
  return sendPieces(false, false, data);
}

Status AnswerFraming::flush() {
  if (status_ == 0) writeHeader(200);
  if (failure_) return *failure_;
  // The total is not known yet, so without a declared length this settles on chunks or on closing.
  if (!committed_) return commit(false);
  return sendPieces(false, false, {});
}

Status AnswerFraming::finish() {
  if (status_ == 0) writeHeader(200);
  if (failure_) return *failure_;
  // If nothing was sent before, the whole body is still held and its length is exact.
  Status s = committed_ ? sendPieces(false, true, {}) : commit(true);
  // The client is still waiting for the promised bytes; only closing the connection tells it that
  // they will not come.
  if (declared_ >= 0 && written_ < declared_ && bodyAllowed_ && !isHead_) closeAfter_ = true;
  return s;
}

Status AnswerFraming::sendContinue() {
  // Once a final status is set, an invitation to send the request body comes too late.
  if (status_ != 0) return {};
  return t_.writeAll("HTTP/1.1 100 Continue\r\n\r\n", writeDeadline());
}

void AnswerFraming::startHead(std::string& out, int code) const {
  out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendNumber(out, std::uint64_t(code));
  out.push_back(' ');
  auto text = StatusText(code);
  if (text.empty()) {
    // A code without a known text still gets a reason, such as "status code 599".
    out += "status code ";
    appendNumber(out, std::uint64_t(code));
  } else {
    out += text;
  }
  out += "\r\n";
}

Status AnswerFraming::send(std::string_view data) { return sendParts(std::span<const std::string_view>(&data, 1)); }

Status AnswerFraming::sendParts(std::span<const std::string_view> parts) {
  // After one failure nothing more is written, as part of an answer may already be out.
  if (failure_) return *failure_;
  auto s = t_.writeParts(parts, writeDeadline());
  if (!s) {
    closeAfter_ = true;
    failure_ = s.error();
    // The answer cannot reach the client any more: let the handler know.
    onFailure_.request_stop();
  }
  return s;
}

// Writes the head, whatever body is held, and `data`, in one write.
Status AnswerFraming::commit(bool final, std::string_view data) {
  committed_ = true;
  // Decided before the Connection field is written below, so the client learns of the close.
  if (shuttingDown_) closeAfter_ = true;
  if (!hasDate_) {
    head_ += "Date: ";
    head_ += dateNow();
    head_ += "\r\n";
  }
  if (declared_ >= 0) {
    head_ += "Content-Length: ";
    appendNumber(head_, std::uint64_t(declared_));
    head_ += "\r\n";
  } else if (!bodyAllowed_) {
  } else if (final) {
    // A HEAD handler that wrote nothing has not shown its length, and claiming 0 could be wrong.
    if (!(isHead_ && written_ == 0)) {
      head_ += "Content-Length: ";
      appendNumber(head_, std::uint64_t(written_));
      head_ += "\r\n";
    }
  } else if (isHead_) {
  } else if (version_ >= 11) {
    chunked_ = true;
    head_ += "Transfer-Encoding: chunked\r\n";
  } else {
    closeAfter_ = true;  // HTTP/1.0 without a length: the end of the body is the close
  }
  // Comes after the framing choice, which may itself have set closeAfter_.
  if (closeAfter_) {
    head_ += "Connection: close\r\n";
  } else if (keepAlive10_) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  return sendPieces(true, final, data);
}

// The head when asked, the body held, then `data`, framed as the answer is.
Status AnswerFraming::sendPieces(bool withHead, bool final, std::string_view data) {
  // At most five are used: the head and the four pieces of a chunk.
  std::string_view parts[6];
  std::size_t n = 0;
  if (withHead) parts[n++] = head_;
  if (chunked_) {
    std::size_t size = body_.size() + data.size();
    // A chunk of size 0 would end the body, so an empty flush must not write one.
    if (size > 0) {
      chunkHead_.clear();
      // The held and new bytes form one chunk with their joint size in hex: 300 bytes give "12c".
      appendHex(chunkHead_, size);
      chunkHead_ += "\r\n";
      parts[n++] = chunkHead_;
      parts[n++] = body_;
      parts[n++] = data;
      // The last chunk carries the end marker in the same write.
      parts[n++] = final ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (final) {
      parts[n++] = "0\r\n\r\n";
    }
  } else {
    parts[n++] = body_;
    parts[n++] = data;
  }
  Status s = sendParts(std::span<const std::string_view>(parts, n));
  // Only now may the body be cleared, since parts pointed into it during the send.
  body_.clear();
  return s;
}

}  // namespace detail
}  // namespace vorn::http
