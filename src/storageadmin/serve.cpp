/*
 * Handles one administration request on a pair of descriptors and writes the final answer. Serve
 * builds the connection, and serve decides on the answer in a fixed order: the peer, the request
 * text, its validity, whether the action is offered, then for some actions a one-time code, and
 * last the action itself. Most actions are callables supplied in Actions; update checks, reboots
 * and storage assignment are carried out here. Failures are logged in detail and reach the client
 * as short sentences. Two further entry points issue the codes.
 */
#include "storageadmin/serve.hpp"

#include <sys/stat.h>

#include <iostream>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/codes.hpp"
#include "storageadmin/peer.hpp"
#include "text/ascii.hpp"
#include "updates/reboot.hpp"
#include "updates/reboot_policy.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;

Result answer(std::string message, bool ok) { return Result{{}, {}, std::move(message), ok, false}; }

// Whether the action a valid request asks for is offered by this helper.
bool offered(const Request& r, const Actions& a) {
  // The tests run in the same order as the dispatch in serve. If a request has several actions
  // set, both then settle on the same one, so the callable checked here is the one that gets
  // called. Keep the two orders in step.
  if (r.backupConfiguration) return bool(a.backupConfiguration);
  if (r.restoreConfiguration) return bool(a.restoreConfiguration);
  if (r.reconcileCameras) return bool(a.reconcileCameras);
  if (r.clipSettings) return bool(a.clipSettings);
  if (r.exportRecording) return bool(a.exportRecording);
  if (r.ensureUpdateTimers) return bool(a.ensureUpdateTimers);
  if (r.openConsole) return bool(a.openConsole);
  // These two are carried out in this file and need no callable.
  if (r.checkUpdates || r.reboot) return true;
  if (r.ipv4) return bool(a.ipv4);
  if (r.clearRecordings) return bool(a.clearRecordings);
  if (r.wifi) return bool(a.wifi);
  if (r.camera) return bool(a.camera);
  return true;  // storage assignment
}

// A path that cannot be examined, or a link whose target is gone, counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result startUpdateCheck(const platform::System& sys, const Deadlines& d) {
  if (!exists(sys.path(paths::UpdateFeeds)) || !exists(sys.path(paths::UpdatePublicKey)))
    return answer("Automatic updates are not configured on this appliance.", false);
  const auto ctx = tasks::Context::background().withTimeout(d.updateCheck);
  // With --no-block systemctl returns once the start is queued, so success means the check was
  // requested, not that it has finished or found anything.
  auto run = process::Command{sys.path(paths::Systemctl), {"--no-block", "start", "korvel-vorn-update.service"}}
                 .combineOutput()
                 .run(ctx);
  if (auto st = process::Check(run); !st) {
    log::Printf("manual update check: {}", st.error().text());
    return answer("Unable to start an update check.", false);
  }
  return answer("Update check requested.", true);
}

Result rebootAction(const platform::System& sys, const tasks::Context& ctx, const RebootRequest& r) {
  // A restart now ignores r.time; without `now` the request just stores the time and restarts
  // nothing.
  if (r.now) {
    if (auto st = updates::Reboot(sys, ctx, false); !st) {
      log::Printf("manual reboot: {}", st.error().text());
      return answer("Unable to reboot. Check whether an update is installing.", false);
    }
    return answer("Restart requested.", true);
  }
  if (auto st = updates::SaveRebootPolicy(sys, r.time); !st) {
    log::Printf("save reboot settings: {}", st.error().text());
    return answer("Unable to save reboot settings.", false);
  }
  return answer("Restart settings saved.", true);
}

Result assignStorage(const platform::System& sys, const tasks::Context& ctx, const Request& r) {
  // Output and errors come back through a pipe: the tool never sees the client's socket.
  auto run = process::Command{sys.path(paths::AssignStorage), {r.role, r.volume}}
                 .combineOutput()
                 .outputLimit(64 << 10)
                 .run(ctx);
  // No outcome at all: the command could not be run to an end. An expired deadline gets its own
  // sentence, because the assignment may have taken effect by then.
  if (!run) {
    log::Printf("storage assignment for {}: {}", r.role, run.error().text());
    if (ctx.expired()) return answer("Assignment timed out. Check the Storage status before retrying.", false);
    return answer("Storage assignment failed. Check the appliance logs.", false);
  }
  const process::Outcome& out = *run;
  const bool ok = out.success();
  if (!ok) log::Printf("storage assignment for {}: {}", r.role, out.status().error().text());
  // A run that was stopped for some other reason also counts as timed out if the deadline has
  // passed by now.
  if (out.stoppedBy == process::Stop::Deadline || (out.stoppedBy != process::Stop::None && ctx.expired()))
    return answer("Assignment timed out. Check the Storage status before retrying.", false);
  // The tool's trimmed output becomes the client's message on success and on failure; the fixed
  // sentences only stand in when it printed nothing.
  std::string message(text::Trim(out.out));
  if (message.empty())
    message = ok ? "Storage assignment completed." : "Storage assignment failed. Check the appliance logs.";
  return answer(std::move(message), ok);
}

Result serve(const platform::System& sys, HelperConnection& conn, const Actions& a, const Deadlines& d) {
  // A refused client's request is read a little, briefly, so it mostly sees its answer
  // instead of a connection that closed under its write; nothing in it is looked at.
  if (!PeerAllowed(sys, conn.in())) {
    (void)conn.readRequestText(RefusedReadBytes, RefusedReadTime);
    return peerDenied();
  }
  auto text = conn.readRequestText();
  if (!text) return invalidRequest();
  auto read = decodeRequest(*text);
  // Unreadable, invalid and not offered requests get the same answer. The order matters, since
  // read may be dereferenced only after it is known to hold a request.
  if (!read || !read->Valid() || !offered(*read, a)) return invalidRequest();
  const Request& r = *read;

  if (r.backupConfiguration) return a.backupConfiguration();
  if (r.restoreConfiguration) return a.restoreConfiguration(*r.restoreConfiguration);
  // Each action with a time limit gets its own, counted from here, so time spent receiving the
  // request is not taken from it.
  if (r.reconcileCameras)
    return a.reconcileCameras(tasks::Context::background().withTimeout(d.reconcile), *r.reconcileCameras);
  if (r.clipSettings) return a.clipSettings(*r.clipSettings);
  // The export gets the connection itself, since it sends an interim answer and receives the raw
  // bytes before returning the final Result.
  if (r.exportRecording) return a.exportRecording(conn, *r.exportRecording);
  if (r.ensureUpdateTimers) {
    if (auto st = a.ensureUpdateTimers(); !st) {
      log::Printf("ensure appliance services: {}", st.error().text());
      return answer("Unable to enable one or more appliance services.", false);
    }
    return answer("Appliance timers and terminal are enabled.", true);
  }
  if (r.openConsole) {
    if (auto st = a.openConsole(tasks::Context::background().withTimeout(d.console)); !st) {
      log::Printf("open maintenance console: {}", st.error().text());
      return answer("Vorn OS could not open the maintenance console.", false);
    }
    return answer("Maintenance console opened on the appliance.", true);
  }
  if (r.checkUpdates) return startUpdateCheck(sys, d);

  // A restart now, network changes and phone-approved requests carry no code. Once
  // consumed, a code stays used whatever the action gives.
  const bool needsCode = !((r.reboot && r.reboot->now) || r.ipv4 || r.wifi || r.phoneApproved);
  // Reached only after the request proved valid and offered, so a malformed request does not use
  // up a code. When none is needed, the short circuit skips consumeCode. Saving a restart time,
  // for example, needs a code unless phoneApproved is set, while restarting now does not.
  if (needsCode && !consumeCode(sys, r.code)) return deniedCode();

  const auto ctx = tasks::Context::background().withTimeout(d.action);
  if (r.reboot) return rebootAction(sys, ctx, *r.reboot);
  if (r.ipv4) return a.ipv4(ctx, *r.ipv4);
  if (r.clearRecordings) return a.clearRecordings(ctx);
  if (r.wifi) return a.wifi(ctx, *r.wifi);
  if (r.camera) return a.camera(ctx, *r.camera);
  // What remains is a storage assignment, the same default that offered ends with.
  return assignStorage(sys, ctx, r);
}

// The code goes to standard output for the person running the command, an error goes to the log,
// and the return value serves as the exit status.
int issue(const platform::System& sys, std::string_view label) {
  if (auto st = IssueCode(sys, label, std::cout); !st) {
    log::Line(st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

Result peerDenied() {
  return Result{{}, {}, "This account may not administer the appliance.", false, true};
}

void Serve(const platform::System& sys, int in, int out, const Actions& actions, const Deadlines& deadlines) {
  HelperConnection conn(in, out, MaxRequestBytes, deadlines.request);
  // Whatever path serve takes, it comes back with one Result, so the final answer is written in
  // this single place.
  const Result r = serve(sys, conn, actions, deadlines);
  (void)conn.write(r);  // a client that left is no reason to fail
}

// Returns 0 even when the request was refused or failed; the outcome is in the answer, not in the
// exit status.
int RunHelper(const platform::System& sys, int inFd, int outFd, const Actions& actions) {
  Serve(sys, inFd, outFd, actions);
  return 0;
}

// Both commands issue a code the same way and differ only in the label passed on.
int RunStorageCode(const platform::System& sys) { return issue(sys, "Storage"); }
int RunAdminCode(const platform::System& sys) { return issue(sys, "Appliance"); }

}  // namespace vorn::storageadmin
