#include "main/server.hpp"

#include <cstdlib>

#include "backend/ai/ai_stage.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "backend/live/sponsored_tiles.hpp"
#include "backend/network/network_status.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "embedded/assets.hpp"
#include "flags/flag_set.hpp"
#include "http/server.hpp"
#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "log/log.hpp"
#include "main/embedded_files.hpp"
#include "main/pairing_startup.hpp"
#include "main/startup.hpp"
#include "process/open_files.hpp"
#include "platform/paths.hpp"
#include "tasks/group.hpp"
#include "text/ascii.hpp"

namespace vorn::main {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool loopbackListen(const std::string& listen) {
  auto hp = ip::SplitHostPort(listen);
  if (!hp || !ip::ParsePort(hp->port)) return false;
  auto addr = ip::ParseAddress(hp->host);
  return addr && addr->isLoopback() && addr->zone().empty();
}

// The Drive link's client id and device endpoint, white space around them dropped.
backend::GDriveSettings gdriveSettings(const platform::System& sys, const std::string& stateDirectory) {
  backend::GDriveSettings g;
  g.sys = &sys;
  g.stateDirectory = stateDirectory;
  g.clientId = std::string(text::Trim(env("GOOGLE_DRIVE_CLIENT_ID")));
  if (std::string endpoint(text::Trim(env("VORN_GDRIVE_DEVICE_CODE_URL"))); !endpoint.empty()) g.deviceCodeEndpoint = endpoint;
  return g;
}

}  // namespace

http::ServerOptions DashboardServerOptions() {
  http::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(5);
  so.readTimeout = std::chrono::seconds(10);
  so.writeTimeout = std::chrono::seconds(15);
  so.idleTimeout = std::chrono::seconds(45);
  so.maxHeaderBytes = 16384;
  return so;
}

std::uint64_t OpenFilesNeeded() {
  constexpr std::uint64_t Margin = 1024;
  return std::uint64_t(DashboardServerOptions().maxConnections) + 2 * std::uint64_t(PeerConnectionCap) + Margin;
}

int RunDashboardServer(const std::vector<std::string>& args) {
  const std::string stateDirectory = env("STATE_DIRECTORY");
  flags::FlagSet fs("korvel-vorn");
  bool& preview = fs.boolean("preview", false, "Enable labelled demonstration content");
  std::string& lan = fs.string("lan", "", "LAN API listen address");
  std::string& lanHost = fs.string("lan-host", "", "LAN hostname or IP to advertise in pairing QR codes");
  std::string& pairingState = fs.string("pairing-state", stateDirectory, "Private pairing state directory");
  std::string& listen = fs.string("listen", "127.0.0.1:8787", "Loopback HTTP address");
  if (auto parsed = fs.parse(args); parsed != flags::Parsed::Ok) return flags::ExitCode(parsed);

  if (!loopbackListen(listen)) {
    log::Line("listen address must use a loopback IP and port");
    return 1;
  }

  auto ui = embedded::assets().sub("dashboard");
  if (!ui) {
    log::Line(ui.error().text());
    return 1;
  }
  auto files = asFileSystem(*ui);

  const platform::System& sys = platform::System::production();
  backend::DashboardOptions options;
  options.sys = &sys;
  options.stateDirectory = stateDirectory.empty() ? std::string(platform::paths::DefaultStateDir) : stateDirectory;
  options.runtimeDirectory = env("RUNTIME_DIRECTORY");
  options.go2rtcSetting = env("VORN_GO2RTC_URL");
  backend::VornCloudSettings cloud;
  cloud.sys = &sys;
  if (std::string host = env("VORN_CLOUD_HOST"); !host.empty()) cloud.service.host = host;
  if (std::string domain = env("VORN_CLOUD_UPLOAD_DOMAIN"); !domain.empty()) cloud.service.presignedDomain = domain;
  cloud.service.pushURL = env("VORN_PUSH_URL");
  if (!preview) options.cloud = std::make_shared<backend::VornCloudSlot>(cloud);
  // The process's state, built once: the loopback dashboard, the desktop bridge, the LAN
  // side's routers and the background tasks all share it.
  options.services = backend::BuildServices(
      {.vault = {.sys = &sys,
                 .dbPathSetting = env("VORN_FORENSIC_DB_PATH"),
                 .stateDirectory = stateDirectory,
                 .adminPasswordSetting = env("VORN_RBAC_ADMIN_PASSWORD")},
       .exports = {.exportsDirSetting = env("VORN_FORENSIC_EXPORTS_DIR"),
                   .sourceOverrideSetting = env("VORN_FORENSIC_SOURCE_OVERRIDE")},
       .addons = {.sys = &sys, .stateDirectory = stateDirectory, .baseURLSetting = env("VORN_ADDONS_BASE_URL")},
       .weather = {.sys = &sys,
                   .stateDirectory = stateDirectory,
                   .ipLocationFirst = env("VORN_IP_LOCATION_URL"),
                   .ipLocationSecond = env("VORN_IP_LOCATION_SECOND_URL"),
                   .ipLocationThird = env("VORN_IP_LOCATION_THIRD_URL"),
                   .reverseGeocoding = env("VORN_REVERSE_GEOCODING_URL"),
                   .forwardGeocoding = env("VORN_GEOCODING_URL"),
                   .forecast = env("VORN_FORECAST_URL"),
                   .caFile = ""},
       .tiles = {.makerSite = env("VORN_MAKER_SITE_URL"), .caFile = ""},
       .bootMarker = backend::BootMarkerPath(options, preview),
       // Preview mode has no Guard: no routes, no sampling, no Guard directory.
       .guard = {.sys = preview ? nullptr : &sys, .stateDirectory = options.stateDirectory},
       .gdrive = gdriveSettings(sys, options.stateDirectory),
       .pendrix = {.sys = &sys, .stateDirectory = stateDirectory},
       // Preview mode never changes the appliance: no updater.
       .ota = {.sys = preview ? nullptr : &sys,
               .env = {.url = env("VORN_OTA_URL"),
                       .channel = env("VORN_OTA_CHANNEL"),
                       .currentVersion = env("VORN_OTA_CURRENT_VERSION"),
                       .publicKey = env("VORN_OTA_PUBLIC_KEY_B64"),
                       .dir = env("VORN_OTA_DIR")}}});
  // An install cut short by a stop of the process starts over when asked again.
  options.services->addons->resetInterrupted();
  // One AI stage for the process: every router's AI routes and timeline, and Guard's sampling.
  backend::aiSettings aiSettings;
  aiSettings.sys = &sys;
  aiSettings.stateDirectory = options.stateDirectory;
  aiSettings.addons = backend::InstalledAddons(*options.services->addons);
  auto ai = std::make_shared<backend::aiStage>(std::move(aiSettings));
  options.ai = ai;

  // Declared after the services and stopped before they go: each task is joined on every
  // way out of this function; Guard's sampling loop stops first, when `owned` goes, and
  // Guard's clip worker last, with the services' monitor.
  tasks::Group background;
  const BackgroundTasks owned = StartBackgroundTasks(
      StartupPlan{.preview = preview,
                  .runtimeDirectory = options.runtimeDirectory,
                  .stateDirectory = options.stateDirectory,
                  .ai = ai.get(),
                  .guardCloud = {.service = cloud.service, .site = backend::MakerSite(options.services->tiles->settings())}},
      sys, *options.services, background);

  // Before the servers start: every connection they admit needs a file.
  if (auto limit = process::RaiseOpenFilesLimit(OpenFilesNeeded()); !limit)
    log::Printf("open files limit unchanged: {}", limit.error().text());
  else if (*limit < OpenFilesNeeded())
    log::Printf("open files limit {} is below the {} the connection caps need", *limit, OpenFilesNeeded());
  const http::ServerOptions so = DashboardServerOptions();
  // Without an advertised host the endpoint stays empty until the network status can name
  // the appliance's LAN address.
  std::unique_ptr<PairingSide> pairing = startPairing(
      {.ui = files, .address = lan, .advertisedHost = lanHost, .state = pairingState, .preview = preview, .options = options, .preferredLANAddress = backend::PreferredLANAddress});
  http::Server server(backend::HandlerWithPairing(files, preview, pairing ? &pairing->routes : nullptr, options), so);

  log::Printf("Korvel Vorn listening on http://{}", listen);
  auto bound = server.listen(listen);
  if (!bound) {
    log::Line(bound.error().text());
    return 1;
  }
  Status st = server.wait();
  log::Line(st.ok() ? "dashboard server stopped" : st.error().text());
  return 1;
}

}  // namespace vorn::main
