#pragma once
// Evidence excerpts: up to two minutes of a recorded clip re-encoded with a burnt-in caption
// (product, camera, recording time, local time, exporting user) into the exports vault, with
// its SHA-256 digest; the export and every download are rows of the audit log. The updater
// asks whether exports are still running before it restarts the appliance.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "backend/users/rbac.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

inline constexpr double MaxForensicSeconds = 120;
inline constexpr std::size_t MaxForensicBody = 8192;

// The export request as the page sends it (keys matched without regard to case).
struct ForensicExportBody {
  std::string camera;
  std::string clipName;
  std::string clip;
  double startSec = 0;
  double durationSec = 0;
  std::string recordedAt;
  std::string export_reason;
  std::string exportReason;
  void fromJson(json::Fields& f);
};

// The body of at most MaxForensicBody bytes, or nothing when it does not decode.
std::optional<ForensicExportBody> parseForensicExportBody(std::string_view text);

// Camera and clip names of an export: not empty and without "/", ".." or "\".
bool validForensicName(std::string_view name);
// "^[a-zA-Z0-9_-]{8,64}$": an identifier a download may name.
bool validForensicExportID(std::string_view id);
// "exp_" and 16 lower-case hex digits.
std::string randomExportID();

// The caption burnt into the picture: what the appliance itself vouches for (product, local
// time, exporter) first, so no camera name or recording time can push it off the picture.
std::string forensicCaption(std::string_view camera, std::string_view recordedAt, std::string_view localTime,
                            std::string_view user);
// The appliance's local time as "2026-12-21 14:05:09 CET".
std::string forensicLocalTime(std::chrono::system_clock::time_point t);

// What one encoding is given: the open source (handed to ffmpeg as descriptor 3), whether it
// is read as MOV/MP4, the caption, which ffmpeg reads from a private file as descriptor 4,
// and the evidence file, made private before ffmpeg writes it through descriptor 5.
struct ForensicEncode {
  int source = -1;
  bool movSource = true;
  std::string output;  // the file's name in the vault
  int outputFd = -1;
  std::string caption;
  double start = 0;
  double duration = 60;
};

// The encoder's arguments after the program.
std::vector<std::string> forensicExportArguments(const platform::System& sys, const ForensicEncode& e);
// Runs ffmpeg; "ffmpeg forensic export failed: <why> (<its output>)" on failure.
Status runFFmpegForensicExport(const tasks::Context& ctx, const platform::System& sys, const ForensicEncode& e);
// The length of the video an evidence file holds; nullopt when it holds no video stream.
Result<std::optional<double>> forensicVideoSeconds(const tasks::Context& ctx, const platform::System& sys, int file);
// "2026-12-21T13:55:00Z" and the like, in whole seconds and the offset it was written in;
// nothing for any other text.
std::optional<std::string> forensicRecordedAt(std::string_view text);

// What start-up hands the exports (environment values as given).
struct ForensicExportSettings {
  std::string exportsDirSetting;       // VORN_FORENSIC_EXPORTS_DIR
  std::string sourceOverrideSetting;   // VORN_FORENSIC_SOURCE_OVERRIDE
};

// The process's exports: settings, the encoder and the count of running exports.
class ForensicExports {
 public:
  using Runner = std::function<Status(const tasks::Context&, const platform::System&, const ForensicEncode&)>;

  explicit ForensicExports(ForensicExportSettings settings = {}) : settings_(std::move(settings)) {}
  ForensicExportSettings settings() const;
  // Replaces the encoder (tests); an empty function puts runFFmpegForensicExport back.
  void setRunnerForTesting(Runner runner);
  Runner runner() const;

  // The vault: the trimmed setting when set, else "exports" in the trimmed state directory
  // (or the default state directory).
  std::string exportsDir(const platform::System& sys, std::string_view stateDirectory) const;

  // Counts one export as running for the life of the returned object.
  class Running {
   public:
    explicit Running(ForensicExports& e) : e_(&e) { e_->enter(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { e_->leave(); }

   private:
    ForensicExports* e_;
  };
  int active() const;
  // True at once when none runs; otherwise true when all have ended within `limit`.
  bool waitIdle(std::chrono::steady_clock::duration limit);

 private:
  void enter();
  void leave();
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  const ForensicExportSettings settings_;  // fixed for the object's life
  Runner runner_;
};

http::Handler forensicExportHandler(const platform::System& sys, std::string stateDirectory,
                                    std::shared_ptr<ForensicExports> exports, Accounts accounts);
http::Handler forensicExportDownloadHandler(const platform::System& sys, std::string stateDirectory,
                                            std::shared_ptr<ForensicExports> exports, Accounts accounts);

// The content rows of the export and its download.
std::vector<RouteRow> ForensicExportRows();

}  // namespace vorn::backend
