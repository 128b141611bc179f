#pragma once
// The maker's remote-access service and relay for tests, on one loopback TLS server whose
// certificate (from a test CA) names their real hosts. The service enrols phones (a grant
// per device of the account a device token belongs to), forgets them and issues tickets;
// the relay takes the agent's WebSocket with a ticket and speaks its frames. Tests drive
// the relay by hand (send/next), or through viewers: each TCP connection to a viewer's
// loopback port becomes a flow of that viewer's session, so an ordinary HTTPS client is
// a remote phone whose TLS runs through the relay to the appliance.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "http/websocket.hpp"
#include "support/test_ca.hpp"
#include "tasks/group.hpp"

namespace vorn::testing {

class RelayStandIn {
 public:
  static constexpr const char* ServiceHost = "remote.korvelvorn.com";
  static constexpr const char* RelayHost = "relay.korvelvorn.com";

  struct Call {
    std::string method, path, authorization, body;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Intercept = std::function<std::optional<Answer>(const Call&)>;

  // `fingerprint`: the appliance's, which grants and tickets carry.
  explicit RelayStandIn(std::string fingerprint);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  std::string serviceBase() const { return std::string("https://") + ServiceHost + "/api/v1/vorn-remote"; }
  std::string relayUrl() const { return std::string("wss://") + RelayHost + "/vorn-remote"; }
  const std::string& caFile() const { return ca_.caFile(); }
  // Every host and port goes to this server.
  std::vector<std::string> connectTo() const { return {"::" + address_}; }

  // A cloud link's device token and the account it belongs to.
  void addToken(const std::string& token, const std::string& license);
  void intercept(Intercept f);
  std::vector<Call> calls() const;
  int count(const std::string& method, const std::string& prefix) const;
  bool waitFor(const std::string& method, const std::string& prefix, int n,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The relay side. Agent connections accepted so far, and whether one is up now.
  int agentConnections() const;
  bool waitAgent(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until the agent's connection has ended.
  bool waitAgentGone(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  Status sendText(const std::string& text);
  Status sendBinary(const std::string& bytes);
  // A control message as the relay writes it.
  Status control(const std::string& type, const std::string& session, std::uint32_t stream, const std::string& device = "");
  // The next message from the agent that no viewer flow took.
  std::optional<http::Message> next(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Messages from the agent waiting in the queue.
  std::size_t queued() const;
  // Ends the agent's connection.
  void dropAgent();

  // A frame: session (canonical UUID text), stream id, payload.
  static std::string Frame(const std::string& session, std::uint32_t stream, std::string_view payload);
  static std::string NewSessionId();

  // Opens a viewer session of `device` on the agent's connection and a loopback port whose
  // every TCP connection is one flow of it; the port's "127.0.0.1:port" address.
  std::string viewer(const std::string& session, const std::string& device);

 private:
  struct Flow;
  Status send(http::MessageType type, const std::string& data);
  void serve(http::ResponseWriter& w, http::Request& r);
  void relay(http::ResponseWriter& w, http::Request& r);
  void acceptFlows(int listenFd, std::string session, const tasks::Context& ctx);
  void runFlow(int fd, std::string session, const tasks::Context& ctx);

  TestCA ca_;
  std::string fingerprint_;
  std::unique_ptr<http::Server> server_;
  std::string address_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> tokens_;  // device token -> license
  std::map<std::string, std::string> tickets_;
  Intercept intercept_;
  std::vector<Call> calls_;
  int agentConnections_ = 0;
  std::shared_ptr<http::WebSocket> agent_;
  std::deque<http::Message> queue_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;  // "<session>/<stream>"
  std::uint32_t nextStream_ = 1;
  std::vector<int> listeners_;
  tasks::Group viewers_;
};

}  // namespace vorn::testing
