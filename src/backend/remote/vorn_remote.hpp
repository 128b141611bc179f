#pragma once
// The relay agent: enrols paired phones with the maker's remote-access service, keeps their
// grants in remote-access.json, and while a phone of the linked cloud account holds one,
// keeps one outbound WebSocket to the relay. The relay multiplexes viewer sessions over it
// and, inside them, flows; each flow is joined to a fresh loopback TCP connection to the
// read-only TLS listener, so the phone's TLS runs end to end and the relay only sees bytes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "pairing/routes.hpp"
#include "pairing/store.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {

inline constexpr char RemoteAccessFile[] = "remote-access.json";
inline constexpr char RemoteServiceBase[] = "https://remote.korvelvorn.com/api/v1/vorn-remote";
inline constexpr char RelayAddress[] = "wss://relay.korvelvorn.com/vorn-remote";
inline constexpr std::size_t RelaySessionCap = 4;
inline constexpr std::size_t RelayFlowsPerPhone = 24;

// The grant of one phone, as the service sends it and as it is stored; keys in this order.
struct remoteCapability {
  std::string capability;
  std::string licenseId;
  std::string deviceId;
  std::string fingerprint;
  std::string relayUrl;

  json::Object toJson() const {
    return json::Object()
        .always("capability", capability)
        .always("licenseId", licenseId)
        .always("deviceId", deviceId)
        .always("fingerprint", fingerprint)
        .always("relayUrl", relayUrl);
  }
  void fromJson(json::Fields& f) {
    f.get("capability", capability).get("licenseId", licenseId).get("deviceId", deviceId).get("fingerprint", fingerprint)
        .get("relayUrl", relayUrl);
  }
};

struct VornRemoteSettings {
  std::string serviceBase = RemoteServiceBase;
  std::string relayUrl = RelayAddress;
  // Test seams of the service and relay connections (http::ClientOptions).
  std::string caFile;
  std::vector<std::string> connectTo;
  std::chrono::milliseconds retryPause{10'000};
  std::chrono::milliseconds pingEvery{25'000};
  std::chrono::milliseconds relayIdle{75'000};
  std::chrono::milliseconds flowIdle{90'000};
};

class VornRemote final : public pairing::RemoteAccessAgent {
 public:
  VornRemote(std::string directory, std::string target, std::string fingerprint, std::shared_ptr<pairing::Store> store,
             VornRemoteSettings settings);
  ~VornRemote() override;

  void Enroll(http::ResponseWriter& w, http::Request& r, const pairing::PairedDevice& device) override;
  void Revoke(const std::string& deviceId) override;
  // Starts the background loop (once).
  void start();
  // Ends the relay connection, its flows and the background tasks, and waits for them.
  void shutdown();

  // For tests: what is open right now.
  std::size_t flowCount() const;
  std::size_t sessionCount() const;
  bool connected() const;

  struct Relay;
  struct Flow;

 private:
  void loop(const tasks::Context& ctx);
  void connect(const tasks::Context& ctx, const std::string& account, const std::string& token);
  // False when the connection is to end.
  bool onBinary(const std::shared_ptr<Relay>& relay, std::string_view message);
  bool onControl(const std::shared_ptr<Relay>& relay, std::string_view message);
  void openFlow(const std::shared_ptr<Relay>& relay, const std::string& session, std::uint32_t stream);
  void pump(const std::shared_ptr<Relay>& relay, std::shared_ptr<Flow> flow, const tasks::Context& ctx);

  Status writeOn(const std::shared_ptr<Relay>& relay, bool text, std::string_view data);
  Status controlOn(const std::shared_ptr<Relay>& relay, const std::string& type, const std::string& session,
                   std::uint32_t stream);
  Status writeFlow(const std::shared_ptr<Relay>& relay, const std::shared_ptr<Flow>& flow, std::string_view frame);
  // Removes the flow and closes its local connection; with `expected`, only when the
  // registered flow is that one. Call with mu_ held.
  void closeFlowLocked(const std::string& key, const Flow* expected);

  Status saveLocked();
  Result<std::pair<std::string, std::string>> cloudLink() const;
  // One service call with the cloud link's device token; the answer, when wanted, goes to `answer`.
  Status call(const tasks::Context& ctx, const std::string& token, const std::string& method, const std::string& path,
              const std::string& body, std::string* answer) const;

  const std::string directory_;
  const std::string target_;
  const std::string fingerprint_;
  const std::shared_ptr<pairing::Store> store_;
  const VornRemoteSettings settings_;
  const http::Client client_;

  mutable std::mutex mu_;
  std::mutex enrollMu_;
  std::mutex writeMu_;
  std::map<std::string, remoteCapability> caps_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;
  std::map<std::string, std::string> sessions_;
  std::shared_ptr<Relay> ws_;

  // Declared last: stopped and joined before the state above goes.
  tasks::Group revocations_;
  tasks::Group loop_;
};

// Builds the agent with the grants of remote-access.json and starts its loop.
std::shared_ptr<VornRemote> StartVornRemote(const std::string& directory, const std::string& target,
                                            const std::string& fingerprint, std::shared_ptr<pairing::Store> store,
                                            VornRemoteSettings settings = {});

}  // namespace vorn::backend
