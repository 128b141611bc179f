#include "main/server.hpp"

#include <cstdlib>

#include "backend/ai/ai_stage.hpp"
#include "backend/users/addon_installer.hpp"
#include "backend/recordings/forensic_export.hpp"
#include "backend/users/forensic_vault.hpp"
#include "backend/network/network_status.hpp"
#include "backend/shell/router.hpp"
#include "backend/live/site_weather.hpp"
#include "backend/live/sponsored_tiles.hpp"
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
    log::line("listen address must use a loopback IP and port");
    return 1;
  }

  auto ui = embedded::assets().sub("dashboard");
  if (!ui) {
    log::line(ui.error().text());
    return 1;
  }
  auto files = asFileSystem(*ui);

  const platform::System& sys = platform::System::production();
  backend::DashboardOptions options;
  options.sys = &sys;
  options.stateDirectory = stateDirectory.empty() ? std::string(platform::paths::DefaultStateDir) : stateDirectory;
  options.runtimeDirectory = env("RUNTIME_DIRECTORY");
  options.go2rtcSetting = env("VORN_GO2RTC_URL");
  backend::ForensicVault::process().configure({.sys = &sys,
                                               .dbPathSetting = env("VORN_FORENSIC_DB_PATH"),
                                               .stateDirectory = stateDirectory,
                                               .adminPasswordSetting = env("VORN_RBAC_ADMIN_PASSWORD")});
  backend::ForensicExports::process().configure({.exportsDirSetting = env("VORN_FORENSIC_EXPORTS_DIR"),
                                                 .sourceOverrideSetting = env("VORN_FORENSIC_SOURCE_OVERRIDE")});
  backend::AddonInstaller::process().configure(
      {.sys = &sys, .stateDirectory = stateDirectory, .baseURLSetting = env("VORN_ADDONS_BASE_URL")});
  backend::SiteWeather::process().configure({.sys = &sys,
                                             .stateDirectory = stateDirectory,
                                             .ipLocationFirst = env("VORN_IP_LOCATION_URL"),
                                             .ipLocationSecond = env("VORN_IP_LOCATION_SECOND_URL"),
                                             .ipLocationThird = env("VORN_IP_LOCATION_THIRD_URL"),
                                             .reverseGeocoding = env("VORN_REVERSE_GEOCODING_URL"),
                                             .forwardGeocoding = env("VORN_GEOCODING_URL"),
                                             .forecast = env("VORN_FORECAST_URL"),
                                             .caFile = ""});
  backend::SponsoredTiles::process().configure({.makerSite = env("VORN_MAKER_SITE_URL"), .caFile = ""});
  // An install cut short by a stop of the process starts over when asked again.
  backend::AddonInstaller::process().resetInterrupted();
  // One AI stage for the process: every router's AI routes and timeline, and Guard's sampling.
  backend::aiSettings aiSettings;
  aiSettings.sys = &sys;
  aiSettings.stateDirectory = options.stateDirectory;
  aiSettings.addons = backend::InstalledAddons(backend::AddonInstaller::process());
  auto ai = std::make_shared<backend::aiStage>(std::move(aiSettings));
  options.ai = ai;

  const BackgroundTasks background = StartBackgroundTasks(
      StartupPlan{.preview = preview, .runtimeDirectory = options.runtimeDirectory, .stateDirectory = options.stateDirectory, .ai = ai.get()},
      sys);

  // Before the servers start: every connection they admit needs a file.
  if (auto limit = process::RaiseOpenFilesLimit(OpenFilesNeeded()); !limit)
    log::printf("open files limit unchanged: {}", limit.error().text());
  else if (*limit < OpenFilesNeeded())
    log::printf("open files limit {} is below the {} the connection caps need", *limit, OpenFilesNeeded());
  const http::ServerOptions so = DashboardServerOptions();
  // Without an advertised host the endpoint stays empty until the network status can name
  // the appliance's LAN address.
  std::unique_ptr<PairingSide> pairing = startPairing(
      {.ui = files, .address = lan, .advertisedHost = lanHost, .state = pairingState, .preview = preview, .options = options, .preferredLANAddress = backend::PreferredLANAddress});
  http::Server server(backend::HandlerWithPairing(files, preview, pairing ? &pairing->routes : nullptr, options), so);

  log::printf("Korvel Vorn listening on http://{}", listen);
  auto bound = server.listen(listen);
  if (!bound) {
    log::line(bound.error().text());
    return 1;
  }
  Status st = server.wait();
  log::line(st.ok() ? "dashboard server stopped" : st.error().text());
  return 1;
}

}  // namespace vorn::main
