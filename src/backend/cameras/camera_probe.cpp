/*
 * Checks a posted RTSP URL and has ffmpeg decode one frame from it, answering with plain text or
 * an error sentence. The request handler filters the URL before any process starts, then gives the
 * probe a deadline. The probe reads progress lines from ffmpeg's standard output as proof of a
 * frame. When the run fails, its standard error goes to a table of known phrases, and output that
 * matches none of them is condensed into a short trace of RTSP methods and status codes. An empty
 * string means success all along this path.
 */
#include "backend/cameras/camera_probe.hpp"


#include "backend/cameras/camera_connection.hpp"
#include "backend/core/local_admin.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "ip/address.hpp"
#include "json/fields.hpp"
#include "text/utf8.hpp"
#include "patterns/pattern.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxBody = 4096;
constexpr std::size_t MaxURL = 2048;
// Longer than the 8 s ffmpeg gets through -timeout (8000000 microseconds), so a silent camera can
// end the run with ffmpeg's own error text before this deadline cuts it off.
constexpr auto ProbeDeadline = 12s;
constexpr std::size_t TraceSteps = 8;
// 32768 bytes from each end of standard error: trace output is long, the RTSP handshake stands
// near its start and the final error near its end.
constexpr std::size_t ErrorEnds = 32 << 10;

const patterns::Pattern& traceMethod() {
  static const patterns::Pattern p(R"(^(OPTIONS|DESCRIBE|SETUP|PLAY)\s+\S+\s+RTSP/[12]\.[01]\s*$)");
  return p;
}

// Not anchored, because ffmpeg puts a log prefix before line='...'. The code may be followed by a
// space or by the closing quote, so a reply without a reason phrase matches too.
const patterns::Pattern& traceStatus() {
  static const patterns::Pattern p(R"(line='RTSP/[12]\.[01] ([1-5][0-9]{2})(?:\s|'))");
  return p;
}

// ffmpeg prints the SDP of a DESCRIBE 200 as "sdp: m='<media> ...'" lines. Told to take
// video only, it sets up no track of an SDP without video and fails at PLAY (454) without
// saying why, so the described media tell it.
bool describedWithoutVideo(std::string_view lower) {
  constexpr std::string_view Media = "sdp: m='";
  bool described = false;
  for (auto at = lower.find(Media); at != std::string_view::npos; at = lower.find(Media, at + Media.size())) {
    if (lower.substr(at + Media.size()).starts_with("video")) return false;
    described = true;
  }
  // Audio alone gives true. Without any media line the result is false, so a run that failed
  // before its SDP was printed is not blamed on missing video.
  return described;
}

// A row applies when one needle of `any` occurs or when `also` returns true; `also` is a further
// alternative, not an extra condition. Needles must be lower case, since they are searched in
// lowered output.
struct FailureRow {
  std::vector<std::string_view> any;
  std::string_view sentence;
  bool (*also)(std::string_view lower) = nullptr;
};

// Order matters, as the first matching row wins: output holding both "failed: 401" and "timed out"
// yields the login sentence.
const std::vector<FailureRow>& failureRows() {
  static const std::vector<FailureRow> rows = {
      {{"failed: 401", "server returned 401"},
       "The camera rejected the RTSP login. Check the camera or DVR username and password."},
      {{"failed: 403", "server returned 403"},
       "The camera denied access to this RTSP stream. Check this account's Live View permission."},
      {{"failed: 404", "server returned 404"},
       "The camera did not find this stream. Check the channel and RTSP path or try the sub stream."},
      {{"connection refused"}, "The camera refused the connection. Check its RTSP port and whether RTSP is enabled."},
      // ffmpeg 5.1 reports a peer that accepts and stays silent only as its read's ETIMEDOUT.
      {{"timed out", "ret=-110"},
       "The RTSP connection timed out. Check that this channel has a picture on the DVR and try the sub stream."},
      {{"no route to host", "network is unreachable"},
       "Vorn OS could not reach this camera from its network. Check the camera and Vorn OS network connections."},
      {{"matches no streams", "does not contain any stream"},
       "The RTSP session opened without a video track. Check that this channel is enabled on the DVR.",
       describedWithoutVideo},
      {{"protocol not found", "not on whitelist", "unrecognized option"},
       "The Vorn OS video engine could not start this stream. Check System Health."},
      {{"error while loading shared libraries"}, "The Vorn OS video engine could not start this stream. Check System Health."},
      {{"error while decoding", "could not find codec parameters"},
       "Vorn OS reached the stream but could not decode its video. Try the DVR's H.264 profile."},
      {{"resource temporarily unavailable", "cannot allocate memory"},
       "Vorn OS could not allocate resources to decode this stream."},
  };
  return rows;
}


bool unicodeSpace(unsigned r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Control characters (C0, DEL, C1) and white space anywhere in the text; bytes that are
// not UTF-8 count as neither.
bool controlOrSpace(std::string_view s) {
  return text::AnyRune(s, [](unsigned r) { return r <= 0x20 || (r >= 0x7F && r <= 0x9F) || unicodeSpace(r); });
}

struct StreamBody {
  std::string rtsp;
  void fromJson(json::Fields& f) { f.get("rtsp", rtsp); }
};

}  // namespace

// Options before -i apply to the input, those after it to the output. "-progress pipe:1" produces
// the "frame=" lines that probeCameraFrame reads, and "-loglevel trace" the dialogue that
// rtspStatusTrace parses; changing either breaks its reader.
std::vector<std::string> probeArguments(const url::URL& source) {
  return {"-nostdin",     "-hide_banner", "-loglevel",  "trace",  "-filter_threads",
          "1",            "-progress",    "pipe:1",     "-protocol_whitelist", "rtsp,tcp",
          "-rtsp_transport", "tcp",       "-timeout",   "8000000", "-allowed_media_types",
          "video",        "-threads",     "1",          "-f",     "rtsp",
          "-i",           source.string(), "-map",      "0:v:0",  "-an",
          "-frames:v",    "1",            "-f",         "null",   "-"};
}

std::string probeCameraFrame(const tasks::Context& ctx, const platform::System& sys, const url::URL& source) {
  auto run = process::Command(sys.path(platform::paths::Ffmpeg), probeArguments(source))
                 .keepErrorEnds(ErrorEnds)
                 .run(ctx);
  if (!run) {
    ProbeRunError e;
    e.end = run.error().is(process::StartFailed) ? ProbeRunError::End::NotStarted : ProbeRunError::End::Unknown;
    return streamFailure(ctx.err(), e);
  }
  if (!run->success()) {
    ProbeRunError e;
    // A result with neither an exit nor a signal keeps the default End::Unknown, and its error
    // output is not examined.
    if (run->exited || run->signal != 0) {
      e.end = ProbeRunError::End::Exited;
      e.exitCode = run->exited ? run->exitCode : -1;
      e.errorOutput = std::move(run->err);
    }
    return streamFailure(ctx.err(), e);
  }
  // A successful exit alone is not proof, because a session can close without a picture. "frame=0"
  // is passed over and the scan goes on; "frame=1" ends it with success.
  std::string_view out = run->out;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = text::Trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.starts_with("frame=")) continue;
    if (auto frames = text::Atoi(text::Trim(line.substr(6))); frames && *frames > 0) return "";
  }
  return "The RTSP session ended before a video frame arrived. Check the channel has a picture on the DVR.";
}

// Goes from the most specific cause to the least: recognized output first, then the deadline, then
// how the process ended.
std::string streamFailure(const std::optional<Error>& contextErr, const ProbeRunError& run) {
  if (run.end == ProbeRunError::End::Exited) {
    const std::string lower = text::Lower(run.errorOutput);
    for (const FailureRow& row : failureRows()) {
      for (std::string_view needle : row.any)
        if (lower.find(needle) != std::string::npos) return std::string(row.sentence);
      if (row.also && row.also(lower)) return std::string(row.sentence);
    }
  }
  // Comes before the exit report, so a run stopped by the deadline is described as late rather
  // than as "exit -1".
  if (contextErr && contextErr->is(tasks::DeadlineExceeded))
    return "Vorn did not get a video frame in time. Check that this channel has a picture on the DVR and try the sub stream.";
  if (run.end == ProbeRunError::End::NotStarted)
    return "Vorn OS could not start its video engine. Check that FFmpeg is installed and available.";
  if (run.end == ProbeRunError::End::Unknown) return "Vorn OS could not complete the video check.";
  return "Vorn OS could not open the video stream (exit " + std::to_string(run.exitCode) + "). " +
         rtspStatusTrace(run.errorOutput);
}

// Pairs each status with the latest request before it. OPTIONS, 200, DESCRIBE, 401, DESCRIBE, 200
// becomes "RTSP: OPTIONS 200 → DESCRIBE 401 → DESCRIBE 200".
std::string rtspStatusTrace(std::string_view errorOutput) {
  std::string pending;
  std::vector<std::string> steps;
  while (steps.size() < TraceSteps) {
    auto nl = errorOutput.find('\n');
    std::string_view line = errorOutput.substr(0, nl);
    if (auto m = traceMethod().find(line)) pending = (*m)[1];
    if (auto m = traceStatus().find(line); m && !pending.empty()) {
      steps.push_back(pending + " " + (*m)[1]);
      // Without this, a second status line with no new request would be credited to the same
      // method again.
      pending.clear();
    }
    // Tested after matching, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    errorOutput.remove_prefix(nl + 1);
  }
  if (steps.empty()) return "No RTSP response was captured.";
  std::string out = "RTSP: ";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += " \u2192 ";
    out += steps[i];
  }
  return out;
}

// The handler keeps a reference to `sys`, which must therefore outlive it.
http::Handler localCameraStream(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    StreamBody body;
    auto raw = r.readAtMost(MaxBody);
    const bool decoded = raw && json::DecodeFirst(*raw, MaxBody, body, json::Mode::Strict).ok();
    constexpr std::string_view Incomplete = "Enter a complete RTSP URL.";
    // A '#' would start a URL fragment; one inside a password has to arrive as %23.
    if (!decoded || body.rtsp.size() > MaxURL || controlOrSpace(body.rtsp) ||
        body.rtsp.find('#') != std::string::npos)
      return http::WriteError(w, 400, Incomplete);
    auto source = url::Parse(body.rtsp);
    if (!source || source->scheme != "rtsp") return http::WriteError(w, 400, Incomplete);
    auto host = ip::ParseAddress(source->hostname());
    if (!host || !host->isPrivate() || !host->zone().empty())
      return http::WriteError(w, 400, "Use a private camera IP address to test playback.");
    std::string failure = probeCameraFrame(r.context().withTimeout(ProbeDeadline), sys, *source);
    // 502 marks a failed probe, while 400 is kept for input rejected before ffmpeg runs.
    if (!failure.empty()) return http::WriteError(w, 502, failure);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    (void)w.write("Vorn received video from this stream. Save the camera and approve setup to add it to Live View.");
  };
}

// The two rows carry different guards: the stream test, which starts a process, uses
// LocalAppliance, and the connection check uses SameOrigin.
std::vector<RouteRow> CameraProbeRows() {
  return {
      {RouteScope::Appliance, "POST /api/cameras/test-stream", [](RouterState& s) { return localCameraStream(s.sys); },
       LocalAppliance("Open Cameras on the local Vorn appliance.")},
      {RouteScope::Appliance, "POST /api/cameras/connection", [](RouterState&) { return localCameraConnection(); },
       SameOrigin("Open Cameras on the local appliance.")},
  };
}

}  // namespace vorn::backend
