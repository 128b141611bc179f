/*
 * Polls a DVR's list of video inputs and turns the answers into an atomic lost flag and a marker
 * file. startSignalMonitor starts a thread that loops: readInputSignal fetches and parses one
 * answer, InputSignalState::observe decides whether it changes anything, and monitor carries out
 * the resulting step. The thread works on the State that its CameraSignal owns, by reference, so
 * close() has to join it before that State is destroyed. ProbeInputSignal asks the same question
 * once, without a thread.
 */
#include "recorder/video_loss.hpp"

#include <cctype>
#include <charconv>

#include "log/log.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/runtime_dir.hpp"
#include "recorder/stream_profiles.hpp"
#include "text/ascii.hpp"
#include "xml/xml.hpp"

namespace vorn::recorder {
namespace {

constexpr size_t MaxAnswerBytes = 131072;

http::Client statusClient(const url::URL& address, std::chrono::milliseconds connect, std::chrono::milliseconds limit) {
  http::ClientOptions o;
  o.connectTimeout = connect;
  o.timeout = limit;
  o.maxRedirects = 0;
  o.maxBodyBytes = MaxAnswerBytes;
  o.overflow = http::Overflow::Truncate;
  // Dereferences the login without a test, so callers must first check that the address has one.
  const auto& user = *address.user;
  o.digest = http::Credentials{user.username(), user.password().value_or("")};
  return http::Client(std::move(o));
}

void monitor(tasks::Context ctx, CameraSignal::State& state, http::Client client, std::string statusURL, int channel,
             std::string live, VideoLossTiming timing) {
  InputSignalState signal(tasks::Clock::now(), timing.release);
  while (!ctx.done()) {
    InputReading reading = readInputSignal(ctx, client, statusURL, channel);
    // A request cut short by the stop can look like an unknown answer; leaving here keeps it from
    // touching the state or the marker.
    if (ctx.done()) break;
    switch (signal.observe(reading, tasks::Clock::now())) {
      case InputSignalState::Step::Lose:
        // The loss takes effect only once the marker is written. After a failed write lostCount_
        // stays at 3 or more, so the next lost answer yields Lose again and the write is retried.
        if (writeMarker(live, VideoLossMarker)) {
          signal.confirmLost();
          state.lost = true;
          log::Line("DVR reports video loss; recording paused until the input returns");
        }
        break;
      case InputSignalState::Step::Return:
        state.lost = false;
        removeMarker(live, VideoLossMarker);
        log::Line("DVR video input returned; recording resumed");
        break;
      case InputSignalState::Step::Release:
        state.lost = false;
        removeMarker(live, VideoLossMarker);
        break;
      case InputSignalState::Step::None:
        break;
    }
    if (!ctx.sleepFor(signal.nextWait(reading, timing))) break;
  }
}

}  // namespace

// An unknown answer clears both counts, so lost, lost, unknown, lost stands at 1 and not at 3.
// Lose leaves lost_ unset until confirmLost(), while Return and Release clear it here.
InputSignalState::Step InputSignalState::observe(const InputReading& reading, TimePoint now) {
  if (reading.known) {
    lastKnown_ = now;
    if (reading.lost) {
      lostCount_++;
      presentCount_ = 0;
    } else {
      lostCount_ = 0;
      presentCount_++;
    }
    if (!lost_ && lostCount_ >= 3) return Step::Lose;
    if (lost_ && presentCount_ >= 2) {
      lost_ = false;
      return Step::Return;
    }
    return Step::None;
  }
  lostCount_ = 0;
  presentCount_ = 0;
  // Strictly longer than the release time: with 120 s, an unknown answer exactly 120 s after the
  // last known one changes nothing, and the next one releases. The counts are zero by then, so a
  // new loss again needs three answers.
  if (lost_ && now - lastKnown_ > release_) {
    lost_ = false;
    return Step::Release;
  }
  return Step::None;
}

std::chrono::milliseconds InputSignalState::nextWait(const InputReading& reading, const VideoLossTiming& timing) const {
  // While the input is lost the short interval stays even for an unsupported answer; otherwise the
  // release test in observe would wait for the long one.
  return reading.unsupported && !lost_ ? timing.unsupportedPoll : timing.poll;
}

void CameraSignal::close() {
  if (!state_) return;
  state_->stop.request_stop();
  if (state_->task.joinable()) state_->task.join();
}

int monitorChannel(const url::URL& address) {
  auto m = legacyChannel().find(address.path);
  if (!m) m = channelPath().find(address.path);
  int channel = 0;
  if (m) {
    const std::string& group = (*m)[1];
    // A number too large for int fails to convert and gives 0, which startSignalMonitor treats as
    // no channel.
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), channel);
    if (ec != std::errc()) channel = 0;
  }
  return channel;
}

std::string inputStatusURL(const url::URL& address, int port) {
  std::string host = address.hostname();
  // An IPv6 host contains colons and needs brackets, or the port could not be told apart from it.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/ISAPI/System/Video/inputs/channels";
}

CameraSignal startSignalMonitor(const tasks::Context& ctx, const url::URL& address, const std::string& live,
                                const VideoLossTiming& timing) {
  // The monitor leaves its marker in place when it is stopped, so an old one is removed here, even
  // if no new monitor starts.
  removeMarker(live, VideoLossMarker);
  CameraSignal signal;
  int channel = monitorChannel(address);
  if (channel < 1 || !address.user) return signal;
  signal.state_ = std::make_shared<CameraSignal::State>();
  auto& state = *signal.state_;
  auto monitorCtx = ctx.withStopToken(state.stop.get_token());
  state.task = std::thread(monitor, monitorCtx, std::ref(state),
                           statusClient(address, timing.connectTimeout, timing.requestTimeout),
                           inputStatusURL(address, timing.port), channel, live, timing);
  return signal;
}

InputReading parseInputSignal(std::string_view body, int channel) {
  pugi::xml_document doc;
  if (!xml::Load(doc, body)) return {};
  pugi::xml_node root = doc.document_element();
  if (!root || xml::LocalName(root) != "VideoInputChannelList") return {};

  struct Channel {
    long long id = 0;
    std::string resDesc;
  };
  std::optional<Channel> found;
  for (auto element : root.children()) {
    if (element.type() != pugi::node_element || xml::LocalName(element) != "VideoInputChannel") continue;
    Channel c;
    for (auto field : element.children()) {
      if (field.type() != pugi::node_element) continue;
      if (xml::LocalName(field) == "id") {
        auto id = xml::Integer(xml::Text(field));
        if (!id) return {};  // the whole answer does not decode
        c.id = *id;
      } else if (xml::LocalName(field) == "resDesc") {
        c.resDesc = xml::Text(field);
      }
    }
    // The first entry with the wanted id wins. The loop still goes on, so a malformed id in a
    // later entry makes the whole answer unknown.
    if (!found && c.id == channel) found = std::move(c);
  }
  if (!found) return {};

  std::string desc(text::Trim(found->resDesc));
  for (auto& ch : desc) ch = text::Upper(ch);
  // These texts say nothing about the input. Reading them as unknown resets the counts instead of
  // counting towards present, as other texts outside the loss list do.
  if (desc.empty() || desc == "UNKNOWN" || desc == "N/A") return {};
  if (desc == "NO VIDEO" || desc == "NO SIGNAL" || desc == "VIDEO LOSS") return {true, true, false};
  return {false, true, false};
}

InputReading readInputSignal(const tasks::Context& ctx, const http::Client& client, const std::string& address,
                             int channel) {
  auto answer = client.get(ctx, address);
  if (!answer) return {};
  if (answer->status != 200) {
    int s = answer->status;
    // Only these statuses allow the slower polling; a 500, for example, is unknown too but is
    // asked again at the normal interval.
    return {false, false, s == 401 || s == 403 || s == 404};
  }
  return parseInputSignal(answer->body, channel);
}

std::pair<bool, bool> ProbeInputSignal(const tasks::Context& ctx, const url::URL& address, int channel, int port) {
  if (!address.user || channel < 1) return {false, false};
  auto client = statusClient(address, std::chrono::seconds(2), std::chrono::seconds(3));
  auto r = readInputSignal(ctx, client, inputStatusURL(address, port), channel);
  return {r.lost, r.known};
}

}  // namespace vorn::recorder
