/*
 * Takes an export choice from the page, opens and brands the clip, and streams the result over a
 * Unix socket to the helper that writes it to the drive. The exchange has a fixed order: the
 * request, a first answer, the file's bytes, a final answer. Both answers are read through one
 * buffer, so bytes received early are not lost. One start time sets the write and read deadlines,
 * and the end of the HTTP request shuts the socket. The causes of transport errors go to the log,
 * while the page gets a general message.
 */
#include "backend/recordings/recordings_usb_export.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stop_token>
#include <vector>

#include "backend/recordings/media_brand.hpp"
#include "backend/recordings/recordings_library.hpp"
#include "exportusb/volumes.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/read.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using Clock = std::chrono::steady_clock;
using storageadmin::Result;

// 65536 bytes, the most that readHelperAnswer accepts for one answer.
constexpr std::size_t MaxAnswerBytes = 64 << 10;
constexpr std::int64_t ExportBodyBytes = 1024;
constexpr double MaxPhotoOffset = 86400;

Result notOk(std::string message) { return Result{{}, {}, std::move(message), false, false}; }
Result unavailable() { return notOk("USB export is unavailable."); }
Result incomplete() { return notOk("USB export did not complete. Check the USB drive before retrying."); }

}  // namespace

vorn::Result<Result> readHelperAnswer(int fd, std::string& pending, const tasks::Context& ctx) {
  // Bytes left by the previous answer are handed out before the socket is read. Without this, a
  // final answer that arrived together with the first would be lost and the next read would wait
  // for it in vain.
  json::ReadSome source = [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
    if (!pending.empty()) {
      const std::size_t k = std::min(n, pending.size());
      pending.copy(buf, k);
      pending.erase(0, k);
      return k;
    }
    return net::Receive(fd, buf, n, ctx);
  };
  std::string extra;
  auto doc = json::ReadFirst(source, MaxAnswerBytes, &extra);
  // The extra bytes go in front because they were taken out before whatever is still in pending.
  // This happens ahead of the error check, so pending stays in stream order on failure too.
  pending.insert(0, extra);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("answer is not a JSON object");
  Result r;
  if (auto st = storageadmin::fromJson(*doc, r); !st) return st.error();
  return r;
}

namespace {

// Sends exactly `bytes` bytes of `source` from its current position.
Status sendExactly(int socket, int source, std::int64_t bytes, const tasks::Context& ctx) {
  std::vector<char> buf;  // only where the kernel cannot copy file to socket itself
  while (bytes > 0) {
    // Waiting here on each round lets the context's end or deadline stop a transfer whose receiver
    // has stalled.
    if (auto ready = net::WaitReady(socket, net::Writable, ctx); !ready) return ready.error();
    // At most 1 MiB a round, so a 2.5 MiB file takes at least three rounds and the context is
    // looked at between them.
    const std::size_t chunk = std::size_t(std::min<std::int64_t>(bytes, 1 << 20));
    ssize_t n;
    if (buf.empty()) {
      // The null offset makes sendfile advance the file's own position, so the read fallback can
      // carry on from the same place.
      n = ::sendfile(socket, source, nullptr, chunk);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A non-empty buffer is what selects the fallback from here on. No bytes were sent in this
        // round, so the count stays unchanged.
        buf.resize(1 << 16);
        continue;
      }
    } else {
      // Bounded by the chunk as well as the buffer: with 100 bytes left, 100 are read even if the
      // file has grown since it was measured.
      n = ::read(source, buf.data(), std::min(chunk, buf.size()));
      if (n > 0) {
        if (auto st = net::SendAll(socket, std::string_view(buf.data(), std::size_t(n)), ctx); !st) return st.error();
      }
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError("send", errno);
    }
    // Without this check, a file shorter than announced would keep the loop running until the
    // deadline.
    if (n == 0) return Error("the file ended before its announced size");
    bytes -= n;
  }
  return {};
}

}  // namespace

void ExportChoice::fromJson(json::Fields& f) { f.get("volume", volume).get("format", format).get("offset", offset); }

std::optional<ExportChoice> decodeExportChoice(std::string_view body) {
  ExportChoice c;
  // Lenient decoding reads the first JSON value of the body. The volume id is checked for both
  // formats.
  if (!json::DecodeFirst(body, json::NoLimit, c, json::Mode::Lenient) || !exportusb::ValidID(c.volume)) return {};
  if (c.format == "mp4") return c;
  // A photo needs an offset: 0 and 86400 pass, while 86400.5 or a missing one is refused. For an
  // mp4 the offset is not checked.
  if (c.format == "jpg" && c.offset && *c.offset >= 0 && *c.offset <= MaxPhotoOffset) return c;
  return {};
}

Result sendRecordingExport(const tasks::Context& ctx, const RecordingExportClient& client, const std::string& volume,
                           const std::string& format, std::int64_t bytes, int source) {
  auto conn = net::DialUnix(client.sys->path(paths::StorageSocket), ctx.withTimeout(client.connect));
  if (!conn) {
    log::Printf("recording export: {}", conn.error().text());
    return unavailable();
  }
  // The stop callback below is declared after conn, so it is removed before conn closes this
  // descriptor. In the other order a late stop could shut down an unrelated descriptor that had
  // been given the same number.
  const int fd = conn->get();
  // The request's end shuts the connection, which wakes whatever waits on it.
  std::stop_callback closeOnEnd(ctx.token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
  // Both limits count from this one instant. With the defaults, sending that runs to its 31
  // minutes still leaves 2 for the final answer.
  const auto started = Clock::now();
  const tasks::Context writing = ctx.withDeadline(started + client.writeLimit);
  const tasks::Context reading = ctx.withDeadline(started + client.readLimit);

  storageadmin::Request request;
  request.exportRecording = storageadmin::RecordingExport{volume, format, bytes};
  // One JSON value and nothing after it: the helper streams whatever follows into the file.
  if (auto st = net::SendAll(fd, request.toJson().text(), writing); !st) {
    log::Printf("recording export request: {}", st.error().text());
    return incomplete();
  }
  std::string pending;
  auto first = readHelperAnswer(fd, pending, reading);
  if (!first) {
    log::Printf("recording export answer: {}", first.error().text());
    return incomplete();
  }
  // A refusal is passed on in the helper's own words, before any byte of the file is sent.
  if (!first->ok) return *first;
  // A failed send does not return here, since the helper's final answer may tell the page more
  // than the send error would.
  if (auto st = sendExactly(fd, source, bytes, writing); !st) {
    log::Printf("send recording export: {}", st.error().text());
    ::shutdown(fd, SHUT_WR);  // the helper sees the end of the file at once
  }
  auto final = readHelperAnswer(fd, pending, reading);
  if (!final) {
    log::Printf("recording export answer: {}", final.error().text());
    return incomplete();
  }
  return *final;
}

http::Handler recordingExportVolumes(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    auto volumes = exportusb::List(sys, r.context());
    if (!volumes) {
      log::Printf("list USB export volumes: {}", volumes.error().text());
      return http::WriteError(w, 503, "USB drives are temporarily unavailable.");
    }
    http::WriteJson(w, 200, json::EncodeLine(json::ToValue(*volumes)));
  };
}

http::Handler exportRecording(RecordingExportClient client, std::string stateDirectory) {
  return [client, stateDirectory = std::move(stateDirectory)](http::ResponseWriter& w, http::Request& r) {
    const platform::System& sys = *client.sys;
    if (!json::IsJsonContentType(r.header("Content-Type"))) return http::WriteError(w, 415, "Expected an export request.");
    r.limitBody(ExportBodyBytes);
    auto text = r.readAll();
    // An unreadable body and a refused choice end in the same 400.
    auto choice = text ? decodeExportChoice(*text) : std::nullopt;
    if (!choice) return http::WriteError(w, 400, "Select a USB drive and a clip or photo to export.");
    const ExportChoice& body = *choice;

    auto clip = openRecording(sys, w, r);
    // openRecording has already written the error response.
    if (!clip) return;
    (void)w.extendWriteDeadline(client.answerLimit);
    const bool photo = body.format == "jpg";
    auto branded = brandMedia(r.context(), BrandWork{&sys, stateDirectory}, clip->fd.get(), clip->name, photo,
                              body.offset.value_or(0));
    if (!branded) return http::WriteError(w, 409, branded.error().text());
    // Measured on the branded file, not the clip: this size is announced to the helper and must
    // equal what sendExactly sends.
    struct stat st {};
    if (::fstat(branded->fd(), &st) != 0) return http::WriteError(w, 503, "Export unavailable");

    const Result result = sendRecordingExport(r.context(), client, body.volume, body.format, st.st_size, branded->fd());
    http::WriteJson(w, result.ok ? 200 : 409, storageadmin::encodeResult(result));
  };
}

std::vector<RouteRow> RecordingExportRows() {
  // A paired desktop's bridge dresses its requests as the kiosk's own: never there.
  return {
      {RouteScope::Appliance, "GET /api/recordings/export/usb",
       [](RouterState& s) -> http::Handler {
         // The bridge test runs when the router is built, not on each request.
         if (s.options.desktopBridge) return {};
         return recordingExportVolumes(s.sys);
       }},
      {RouteScope::Appliance, "POST /api/recordings/{camera}/{clip}/export",
       [](RouterState& s) -> http::Handler {
         if (s.options.desktopBridge) return {};
         RecordingExportClient client;
         client.sys = &s.sys;
         return exportRecording(client, s.options.stateDirectory);
       }, SameOrigin("Open Recordings on the local appliance.")},
  };
}

}  // namespace vorn::backend
