#pragma once
// Saving a clip or a photo of a clip on a USB drive plugged into the appliance: the list of
// drives that can take it, the branded file made here, and the stream that carries it to the
// privileged helper, which alone may mount a drive.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// Where the helper listens and the nested limits of one export; tests shorten them.
struct RecordingExportClient {
  const platform::System* sys = &platform::System::production();
  std::chrono::milliseconds connect{1000};
  // From the connection on: sending ends first, so the helper's final answer can still come.
  std::chrono::steady_clock::duration writeLimit = std::chrono::minutes(31);
  std::chrono::steady_clock::duration readLimit = std::chrono::minutes(33);
  // Of the HTTP answer, from the clip's opening; past the server's own write time-out.
  std::chrono::steady_clock::duration answerLimit = std::chrono::minutes(34);
};

// The export exchange with the helper: the request, its first answer, then exactly `bytes`
// bytes of `source` (read from its current position) and the final answer. The connection
// is closed as soon as `ctx` ends. Every failure is a Result with ok false.
storageadmin::Result sendRecordingExport(const tasks::Context& ctx, const RecordingExportClient& client,
                                         const std::string& volume, const std::string& format, std::int64_t bytes,
                                         int source);

// What the page asks to export: a volume id, "mp4" or "jpg", and a photo's time.
struct ExportChoice {
  std::string volume;
  std::string format;
  std::optional<double> offset;  // seconds; required for a photo, 0 to 86400
  void fromJson(json::Fields& f);
};
// The export body as the route reads it; nothing when it is refused.
std::optional<ExportChoice> decodeExportChoice(std::string_view body);

// One helper answer from `fd`; bytes read past it wait in `pending` for the next one.
vorn::Result<storageadmin::Result> readHelperAnswer(int fd, std::string& pending, const tasks::Context& ctx);

// GET /api/recordings/export/usb: the drives that can take an export.
http::Handler recordingExportVolumes(const platform::System& sys);
// POST /api/recordings/{camera}/{clip}/export.
http::Handler exportRecording(RecordingExportClient client, std::string stateDirectory);

// The two routes: the kiosk's own router in appliance mode only, never a paired desktop's.
std::vector<RouteRow> RecordingExportRows();

}  // namespace vorn::backend
