/*
 * Sends an HTTP request through libcurl and turns the result into a status, header fields and a
 * body, or an error of one kind. The overloads of send funnel into one that checks the input,
 * settles the deadline and runs perform once, or twice when a Digest challenge can be answered.
 * perform builds a fresh curl handle and drives it with a multi loop, while callbacks record
 * headers, pass on the body and supply the request body. The callbacks share one Transfer, which
 * also notes why they stopped curl, so that fromCurl can name the real cause.
 */
#include "http/client.hpp"

#include "http/digest.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vorn::http {

// Errors carry the address of one of these objects as their kind, so each is defined once here and
// declared extern in the header.
const ErrorKind RequestInvalid{"http request invalid"};
const ErrorKind ConnectFailed{"http connect failed"};
const ErrorKind TlsFailed{"http tls failed"};
const ErrorKind TransferFailed{"http transfer failed"};
const ErrorKind ResponseTooLarge{"http response too large"};
const ErrorKind ResponseHeadersTooLarge{"http response headers too large"};
const ErrorKind RequestBodyFailed{"http request body failed"};

namespace {

// Header lines keep their end of line; leading space is only blanks.
std::string_view trimSpace(std::string_view s) { return text::TrimRight(text::TrimLeft(s, " \t"), " \t\r\n"); }

// A value that could start a new header line or end the block is refused.
bool validHeaderValue(std::string_view value) {
  // The length 3 is given because the set contains a NUL, at which a plain C string would end. A
  // value such as "a\r\nX: b" is refused, as it would go out as two fields.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void globalInit() {
  static std::once_flag once;
  // libcurl's global set-up must not run twice at once, so clients on several threads pass through
  // one call_once. Later calls return at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// Frees the whole list from its head, so exactly one pointer may own a list at a time.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Why a callback ended the transfer. curl itself reports just a write error for all of these, so
// the reason has to be kept beside it.
enum class Stop { None, HeadersTooLarge, BodyTooLarge, Truncated, SinkFailed };

// The state of one perform call, handed to the curl callbacks as their user pointer. The pointers
// are borrowed from the caller and needn't outlive that call.
struct Transfer {
  const ClientOptions* options = nullptr;
  const ClientRequest* request = nullptr;
  const ResponseSink* sink = nullptr;
  const ResponseStart* start = nullptr;
  bool startCalled = false;

  ClientResponse response;
  std::vector<std::pair<std::string, std::string>> fields;  // of the answer being read
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;
  int status = 0;              // of the answer being read
  bool holdChallenge = false;  // a 401's body stays here, not in the sink
  Stop stop = Stop::None;
  std::optional<Error> sinkError;

  // Request body state.
  std::size_t bytesOffset = 0;
  // Opened by the first read and dropped by a rewind; null means the next read has to open the
  // stream.
  std::unique_ptr<RequestBodyReader> reader;
  std::optional<Error> readError;

  // Forgets the previous answer, so the caps and fields apply to one answer and not to a chain of
  // them. The request body state stays, since an interim answer can arrive while the body is still
  // going out.
  void startResponse() {
    fields.clear();
    status = 0;
    response.body.clear();
    response.truncated = false;
    headerBytes = 0;
    bodyBytes = 0;
    startCalled = false;
  }
};

// curl calls this once for each header line, its end of line included. Returning anything but the
// full size makes curl end the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new answer: an interim 100, a challenge or a redirect that
  // was followed leave nothing behind.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->startResponse();
    auto sp = line.find(' ');
    // Makes sure three characters follow the space. In "HTTP/1.1 404" the space is at 8 and the
    // size is 12, so the digits are read and give 4*100 + 0*10 + 4 = 404. Anything else leaves the
    // status at 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      auto code = line.substr(sp + 1, 3);
      if (code.find_first_not_of("0123456789") == std::string_view::npos)
        t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
  }
  // Counted after the reset above, so a status line counts towards its own answer. A block of
  // exactly maxHeaderBytes still passes.
  t->headerBytes += n;
  if (t->headerBytes > t->options->maxHeaderBytes) {
    t->stop = Stop::HeadersTooLarge;
    return 0;
  }
  line = trimSpace(line);
  if (line.empty() || line.substr(0, std::min<size_t>(5, line.size())) == "HTTP/") return n;
  // Looks at the raw data, because the trimmed line has lost its leading blank. "X: a" followed by
  // "  b" becomes the single value "a b".
  if ((data[0] == ' ' || data[0] == '\t') && !t->fields.empty()) {
    // Obsolete line folding continues the previous value.
    t->fields.back().second += ' ';
    t->fields.back().second += line;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->fields.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  return n;
}

// Hands a piece to the sink, or appends it to the response when there is no sink or a 401 is being
// held for a Digest reply. The fields are complete by the first piece, so that is when start is
// called, once per answer.
Status deliver(Transfer* t, std::string_view chunk) {
  if (chunk.empty()) return {};
  if (t->sink && *t->sink && !(t->holdChallenge && t->status == 401)) {
    if (t->start && *t->start && !t->startCalled) {
      t->startCalled = true;
      Headers h;
      for (const auto& [name, value] : t->fields) h.add(name, value);
      if (auto st = (*t->start)(t->status, h); !st) return st;
    }
    return (*t->sink)(chunk);
  }
  t->response.body.append(chunk);
  return {};
}

// Applies the body cap before anything is delivered. With a cap of 10, 8 bytes taken and a piece
// of 5, the room is 2: Fail delivers none of the piece, while Truncate delivers 2 and then stops.
// A body of exactly 10 bytes passes either way.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->options->maxBodyBytes - std::min(t->bodyBytes, t->options->maxBodyBytes);
  size_t take = std::min(n, room);
  if (n > room && t->options->overflow == Overflow::Fail) {
    t->stop = Stop::BodyTooLarge;
    return 0;
  }
  if (auto st = deliver(t, std::string_view(data, take)); !st) {
    t->stop = Stop::SinkFailed;
    t->sinkError = st.error();
    return 0;
  }
  t->bodyBytes += take;
  // Returning 0 stops curl from fetching the rest. perform recognizes this stop and treats the
  // answer as a success.
  if (take < n) {
    t->response.truncated = true;
    t->stop = Stop::Truncated;
    return 0;
  }
  return n;
}

// Fills curl's buffer with the next part of the request body; returning 0 tells curl that the body
// is complete. Ten bytes in memory read through a buffer of 4 go out as 4, 4, 2 and then 0.
size_t onRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  const RequestBody& body = t->request->body;
  if (!body.isStream()) {
    const std::string& d = body.data();
    size_t take = std::min(n, d.size() - std::min(t->bytesOffset, d.size()));
    std::memcpy(buf, d.data() + t->bytesOffset, take);
    t->bytesOffset += take;
    return take;
  }
  if (!t->reader) {
    // The stream is opened at the first read, not when the request is built, so a request that
    // fails earlier never calls the opener. An empty opener becomes an error instead of a call
    // that throws.
    auto opened = body.opener() ? body.opener()() : Result<std::unique_ptr<RequestBodyReader>>(Error("no body opener"));
    if (!opened) {
      t->readError = opened.error();
      return CURL_READFUNC_ABORT;
    }
    t->reader = std::move(opened.value());
    if (!t->reader) {
      t->readError = Error("no body reader");
      return CURL_READFUNC_ABORT;
    }
  }
  auto got = t->reader->read(buf, n);
  if (!got) {
    t->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, n);
}

// curl calls this to send the body again, for example after a redirect. Just a return to the very
// start is supported, since a reader can't go back by itself.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  // Rewinding a stream means opening it again on the next read.
  t->bytesOffset = 0;
  t->reader.reset();
  return CURL_SEEKFUNC_OK;
}

Error requestInvalid(std::string cause) {
  return Error("could not prepare the HTTP request", Error(std::move(cause)), &RequestInvalid);
}

// Picks the error by precedence: first a stop by our own callbacks, then a failed request body,
// and last curl's code. The first two surface in curl as general write or abort codes, so testing
// the code first would hide their cause.
Error fromCurl(CURLcode code, const char* errbuf, const Transfer& t) {
  // The error buffer usually says more than the fixed text for the code, but curl may leave it
  // empty.
  std::string text = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  Error cause(text);
  switch (t.stop) {
    case Stop::HeadersTooLarge:
      return Error("HTTP response headers too large", &ResponseHeadersTooLarge);
    case Stop::BodyTooLarge:
      return Error("HTTP response body too large", &ResponseTooLarge);
    case Stop::SinkFailed:
      return Wrap("HTTP response body not accepted", t.sinkError.value_or(cause));
    default:
      break;
  }
  if (t.readError) return Error("could not read the request body", *t.readError, &RequestBodyFailed);
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return Error("could not prepare the HTTP request", cause, &RequestInvalid);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // The handle is given a connect time-out and no total one, and the whole deadline is kept by
    // the loop in perform. A time-out reported by curl itself therefore belongs to the connection
    // phase.
    case CURLE_OPERATION_TIMEDOUT:
      return Error("could not connect to the server", cause, &ConnectFailed);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Error("TLS handshake with the server failed", cause, &TlsFailed);
    default:
      return Error("HTTP exchange failed", cause, &TransferFailed);
  }
}

// The request target curl puts on the request line: path and query as written.
std::optional<std::string> requestTarget(const std::string& text) {
  auto u = url::Parse(text);
  if (!u) return std::nullopt;
  return u->requestURI();
}

// These methods take the body path even when the request has none, so that an empty POST states a
// length of 0.
bool isMethodWithBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// RequestBody

RequestBody RequestBody::bytes(std::string data) {
  RequestBody b;
  b.kind_ = Kind::Bytes;
  b.data_ = std::move(data);
  return b;
}

RequestBody RequestBody::stream(Opener open, std::optional<std::uint64_t> length) {
  RequestBody b;
  b.kind_ = Kind::Stream;
  b.open_ = std::move(open);
  b.length_ = length;
  return b;
}

// Empty just for a stream of unknown length, which is what makes perform choose chunked encoding.
// No body counts as 0 bytes, not as unknown.
std::optional<std::uint64_t> RequestBody::length() const {
  switch (kind_) {
    case Kind::None: return 0;
    case Kind::Bytes: return data_.size();
    case Kind::Stream: return length_;
  }
  return std::nullopt;
}

// Client

Result<ClientResponse> Client::get(const tasks::Context& ctx, std::string url, Headers headers) const {
  ClientRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(ctx, r);
}

Result<ClientResponse> Client::send(const tasks::Context& ctx, const ClientRequest& request) const {
  return send(ctx, request, ResponseSink());
}

Result<ClientResponse> Client::send(const tasks::Context& ctx, const ClientRequest& request, const ResponseSink& sink) const {
  return send(ctx, request, ResponseStart(), sink);
}

Result<ClientResponse> Client::send(const tasks::Context& ctx, const ClientRequest& request, const ResponseStart& start,
                                    const ResponseSink& sink) const {
  auto started = tasks::Clock::now();
  // A context that has already ended fails here, before any connection is made.
  if (auto e = ctx.err()) {
    return e->is(tasks::Canceled) ? Error("HTTP request canceled", &tasks::Canceled)
                                  : Error("HTTP request deadline exceeded", &tasks::DeadlineExceeded);
  }
  globalInit();
  const ClientOptions& o = options_;
  std::optional<tasks::Clock::time_point> deadline = ctx.deadline();
  if (o.timeout.count() > 0) {
    // The earlier limit wins, and it covers both exchanges of a Digest login. With 10 s left in
    // the context and a timeout of 3 s, a first exchange of 2 s leaves 1 s for the second.
    auto own = started + o.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  // A method follows the same token grammar as a field name, so the same check keeps blanks and
  // line ends out of the request line.
  if (request.method.empty() || !ValidFieldName(request.method)) return requestInvalid("invalid method");
  if (request.url.empty()) return requestInvalid("empty URL");
  // The length 5 includes the NUL in the set. curl receives the URL as a C string and would
  // otherwise see just the part before a NUL.
  if (request.url.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string::npos)
    return requestInvalid("invalid URL");

  // An Authorization field set by the caller takes precedence and turns the Digest exchange off.
  bool digest = o.digest.has_value() && !request.headers.has("Authorization");
  auto first = perform(ctx, deadline, request, nullptr, start, sink, digest);
  if (!first || !digest || first->status != 401) return first;

  // The first request went out whole and without credentials; a Digest challenge is
  // answered once, with the same request.
  std::optional<std::string> authorization;
  auto target = requestTarget(request.url);
  if (target) {
    // A server may offer several challenges; the first that parses and yields an authorization is
    // used, and the others, such as Basic, are passed over.
    for (auto challenge : first->headers.values("WWW-Authenticate")) {
      auto parsed = ParseDigestChallenge(challenge);
      if (!parsed) continue;
      authorization = DigestAuthorization(*parsed, DigestInput{request.method, *target, o.digest->username,
                                                               o.digest->password, 1, ""});
      if (authorization) break;
    }
  }
  if (!authorization) {
    // No challenge we can answer: the 401 is the answer, its body where the caller wants it.
    if (sink && !first->body.empty()) {
      auto st = sink(first->body);
      if (!st) return Wrap("HTTP response body not accepted", st.error());
      first->body.clear();
    }
    return first;
  }
  // Nothing is held this time: a second 401 is final, and its body goes to the sink like that of
  // any other answer.
  return perform(ctx, deadline, request, &*authorization, start, sink, false);
}

Result<ClientResponse> Client::perform(const tasks::Context& ctx, std::optional<tasks::Clock::time_point> deadline,
                                       const ClientRequest& request, const std::string* authorization,
                                       const ResponseStart& start, const ResponseSink& sink,
                                       bool holdChallenge) const {
  const ClientOptions& o = options_;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return requestInvalid("curl_easy_init failed");
  CURL* h = easy.get();

  Transfer t;
  t.options = &o;
  t.request = &request;
  t.sink = &sink;
  t.start = &start;
  t.holdChallenge = holdChallenge;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Request header fields, checked so that no value can start a line of its own.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // Append returns the head of the list, which is the same pointer once the list has entries.
    // The old owner has to release it before reset, or reset would free the list just extended. On
    // failure the old list stays owned and is freed as usual.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    if (!ValidFieldName(name)) return requestInvalid("invalid header name");
    if (!validHeaderValue(value)) return requestInvalid("invalid header value");
    // curl drops "Name:" lines; "Name;" sends the field with an empty value.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return requestInvalid("out of memory");
  }
  if (authorization && !addHeader("Authorization: " + *authorization)) return requestInvalid("out of memory");
  // No "Expect: 100-continue" pause unless the caller asks for it.
  if (!request.headers.has("Expect")) addHeader("Expect:");

  const std::string& m = request.method;
  bool withBody = request.body.present() || isMethodWithBody(m);
  std::optional<std::uint64_t> length = request.body.length();
  // curl needs this field to send a body of unknown length chunked over HTTP/1.1. A
  // Transfer-Encoding set by the caller is left alone.
  if (withBody && !length && !request.headers.has("Transfer-Encoding")) addHeader("Transfer-Encoding: chunked");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Limits both the URL and redirect targets to HTTP, so a file: URL fails as an unsupported
  // protocol and is reported as RequestInvalid.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Without this curl would turn "/a/../b" into "/b" on the request line, while the Digest reply
  // is computed over the path as written, and the server would refuse it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    // POST mode makes curl pull the body through onRead. For PUT and PATCH just the method word is
    // replaced further down; the body is sent the same way.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length ? curl_off_t(*length) : curl_off_t(-1));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  if (o.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(o.maxRedirects));
  }
  if (o.connectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(o.connectTimeout.count()));

  // Sets the lowest version accepted, not the exact one: the 1.2 setting still allows 1.3.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, o.minTls == TlsVersion::Tls13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  if (o.insecureSkipVerifyForTests) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
      // Clears the built-in certificate directory, which could otherwise add authorities beyond
      // those in caFile.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
  if (!o.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  for (const std::string& entry : o.connectTo) {
    curl_slist* next = curl_slist_append(connectTo.get(), entry.c_str());
    if (!next) return requestInvalid("out of memory");
    (void)connectTo.release();
    connectTo.reset(next);
  }
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  // The multi interface is used for a single transfer because its poll can be woken from another
  // thread, which a blocking curl_easy_perform doesn't offer.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return requestInvalid("curl_multi_init failed");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return requestInvalid("curl_multi_add_handle failed");

  std::optional<Error> ended;
  {
    // A stop wakes the poll at once; the deadline bounds each poll.
    CURLM* mh = multi.get();
    // Runs on the thread that requests the stop; curl_multi_wakeup may be called from there. A
    // wake-up that comes just before the poll makes that poll return at once, so it isn't lost.
    // The inner scope ends the callback before the multi handle is cleaned up.
    std::stop_callback wake(ctx.token(), [mh] { curl_multi_wakeup(mh); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(mh, &running);
      if (mc != CURLM_OK) {
        ended = Error("HTTP exchange failed", Error(curl_multi_strerror(mc)), &TransferFailed);
        break;
      }
      // Tested before cancellation and deadline, so an exchange that has just completed is still
      // returned.
      if (running == 0) break;
      if (ctx.canceled()) {
        ended = Error("HTTP request canceled", &tasks::Canceled);
        break;
      }
      int waitMs = 1000;
      if (deadline) {
        auto left = *deadline - tasks::Clock::now();
        if (left <= tasks::Clock::duration::zero()) {
          ended = Error("HTTP request deadline exceeded", &tasks::DeadlineExceeded);
          break;
        }
        // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin until
        // the deadline passes.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        waitMs = int(std::min<long long>(ms, waitMs));
      }
      curl_multi_poll(mh, nullptr, 0, waitMs, nullptr);
    }
  }
  CURLcode code = CURLE_OK;
  if (!ended) {
    int queued = 0;
    // Stands if curl queued no completion message, so that a missing result isn't taken for
    // success.
    code = CURLE_GOT_NOTHING;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  // Comes after the messages are read, because removing the handle also discards those queued for
  // it.
  curl_multi_remove_handle(multi.get(), h);
  if (ended) return *ended;

  // A write error is accepted when onBody caused it by cutting the body at the cap. Any other
  // failure is an error, even after part of the body has arrived.
  if (code != CURLE_OK && !(t.stop == Stop::Truncated && code == CURLE_WRITE_ERROR)) return fromCurl(code, errbuf, t);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) return Error("HTTP exchange failed", Error("no status in the answer"), &TransferFailed);
  t.response.status = int(status);
  // Holds the fields of the last answer alone, since each status line cleared the earlier ones.
  for (auto& [name, value] : t.fields) t.response.headers.add(std::move(name), std::move(value));
  return std::move(t.response);
}

}  // namespace vorn::http
