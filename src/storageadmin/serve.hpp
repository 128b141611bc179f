#pragma once
// The helper process: one request in, one action, one answer out.
#include <chrono>
#include <functional>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/helper_connection.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

// Time limits of the actions; tests shorten them.
struct Deadlines {
  // Reading the request.
  std::chrono::milliseconds request = RequestReadTime;
  std::chrono::steady_clock::duration reconcile = std::chrono::seconds(35);
  std::chrono::steady_clock::duration console = std::chrono::seconds(5);
  std::chrono::steady_clock::duration updateCheck = std::chrono::seconds(8);
  // Everything after the code step.
  std::chrono::steady_clock::duration action = std::chrono::seconds(38);
};

// Actions performed by other parts of the helper. One left empty is not offered: a request
// for it is answered as invalid and nothing, not even its code, is used up.
struct Actions {
  std::function<Result()> backupConfiguration;
  std::function<Result(const ConfigurationBackup&)> restoreConfiguration;
  std::function<Result(const tasks::Context&, const ReconcileRequest&)> reconcileCameras;
  std::function<Result(const ClipSettings&)> clipSettings;
  // Streams over the connection itself; its Result is the final answer.
  std::function<Result(HelperConnection&, const RecordingExport&)> exportRecording;
  // The appliance's services set-up; the error joins every failed step.
  std::function<Status()> ensureUpdateTimers;
  std::function<Status(const tasks::Context&)> openConsole;
  std::function<Result(const tasks::Context&, const IPv4Settings&)> ipv4;
  std::function<Result(const tasks::Context&)> clearRecordings;
  std::function<Result(const tasks::Context&, const WiFi&)> wifi;
  std::function<Result(const tasks::Context&, const Camera&)> camera;
};

// The answer to a peer that may not administer the appliance.
Result peerDenied();
// How much of a refused peer's request is read before its answer, and for how long.
inline constexpr size_t RefusedReadBytes = 4096;
inline constexpr std::chrono::milliseconds RefusedReadTime{1000};

// Serves the one request on `in` and answers on `out` (both ends of the client's socket).
void Serve(const platform::System& sys, int in, int out, const Actions& actions = {},
           const Deadlines& deadlines = {});

// The storage-helper command: Serve on the given descriptors; always exits 0.
int RunHelper(const platform::System& sys, int inFd, int outFd, const Actions& actions = {});
// The storage-code and admin-code commands: issue a code and print it. Exit status.
int RunStorageCode(const platform::System& sys);
int RunAdminCode(const platform::System& sys);

}  // namespace vorn::storageadmin
