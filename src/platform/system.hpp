#pragma once
// The one seam between the appliance and the machine: every absolute system path and
// system program goes through System::path(), and wall-clock time through System::now().
// Production uses the real root; tests root it in a temporary folder with fake programs.
// The privileged helper only ever uses System::production(): nothing here reads the environment.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::platform {

class System {
 public:
  using WallClock = std::chrono::system_clock;

  // The machine itself: paths as written, the real clock.
  static const System& production();
  // Every absolute path maps below `root`; the clock is real unless replaced.
  static System rootedAt(std::filesystem::path root);

  // Where the absolute path `absolute` (one of the constants in paths.hpp) lives here.
  std::string path(std::string_view absolute) const;
  const std::filesystem::path& root() const { return root_; }
  bool isProduction() const { return root_.empty(); }

  WallClock::time_point now() const { return clock_ ? clock_() : WallClock::now(); }
  void setClock(std::function<WallClock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  std::filesystem::path root_;
  std::function<WallClock::time_point()> clock_;
};

}  // namespace vorn::platform
