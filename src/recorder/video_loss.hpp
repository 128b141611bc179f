#pragma once
// Channels of a DVR or NVR keep sending a "no video" placeholder when their camera is
// gone. For an address that follows the recorder's channel convention and carries a login,
// the recorder polls the DVR's ISAPI video-input state and pauses recording while the input
// is reported lost; the marker `video-loss` tells the dashboard.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "http/client.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::recorder {

// Intervals and limits of the monitor; tests shorten them.
struct VideoLossTiming {
  int port = 80;                                   // the DVR's HTTP port
  std::chrono::milliseconds poll{10000};
  std::chrono::milliseconds unsupportedPoll{300000};  // after 401, 403 or 404 while present
  std::chrono::milliseconds release{120000};       // lost state given up without known answers
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds requestTimeout{4000};
};

// One answer of the DVR.
struct InputReading {
  bool lost = false;
  bool known = false;
  bool unsupported = false;  // 401, 403 or 404: wrong login, no ISAPI, no permission
};

// The lost/present decision over successive readings: 3 lost answers in a row mark the
// input lost, 2 present answers in a row bring it back, and without a known answer for
// longer than the release time a lost state is given up.
class InputSignalState {
 public:
  using TimePoint = tasks::Clock::time_point;
  enum class Step {
    None,
    Lose,     // write the marker, then confirmLost()
    Return,   // input back: remove the marker and log
    Release,  // no known answer for too long: remove the marker silently
  };

  InputSignalState(TimePoint start, std::chrono::milliseconds release) : lastKnown_(start), release_(release) {}

  Step observe(const InputReading& reading, TimePoint now);
  // The marker is written: the state is lost from now on.
  void confirmLost() { lost_ = true; }
  bool lost() const { return lost_; }
  // How long to wait before the next question.
  std::chrono::milliseconds nextWait(const InputReading& reading, const VideoLossTiming& timing) const;

 private:
  TimePoint lastKnown_;
  std::chrono::milliseconds release_;
  int lostCount_ = 0;
  int presentCount_ = 0;
  bool lost_ = false;
};

// The recorder's view of its camera's input; not enabled when no monitor applies.
class CameraSignal {
 public:
  CameraSignal() = default;
  CameraSignal(CameraSignal&&) noexcept = default;
  CameraSignal& operator=(CameraSignal&&) noexcept = default;
  ~CameraSignal() { close(); }

  bool enabled() const { return state_ != nullptr; }
  bool lost() const { return state_ && state_->lost.load(); }
  // Stops the monitor and waits for it.
  void close();

  struct State {
    std::atomic<bool> lost{false};
    std::stop_source stop;
    std::thread task;
  };

 private:
  friend CameraSignal startSignalMonitor(const tasks::Context&, const url::URL&, const std::string&,
                                         const VideoLossTiming&);
  std::shared_ptr<State> state_;
};

// The channel number of a recorder-channel address, or 0.
int monitorChannel(const url::URL& address);
// http://<host>:<port>/ISAPI/System/Video/inputs/channels for the camera address's host.
std::string inputStatusURL(const url::URL& address, int port);

// Removes `video-loss` and, when the address has a channel and a login, starts the monitor.
CameraSignal startSignalMonitor(const tasks::Context& ctx, const url::URL& address, const std::string& live,
                                const VideoLossTiming& timing = {});

// One question to the DVR at `address` (the status URL) about `channel`.
InputReading readInputSignal(const tasks::Context& ctx, const http::Client& client, const std::string& address,
                             int channel);
// The meaning of an answer body for `channel`: unknown when it is not a video-input list.
InputReading parseInputSignal(std::string_view body, int channel);

// A single question for onboarding: (lost, known).
std::pair<bool, bool> ProbeInputSignal(const tasks::Context& ctx, const url::URL& address, int channel,
                                       int port = 80);

}  // namespace vorn::recorder
