/*
 * Installs packages from an archive held in memory: it unpacks them into a new directory, points
 * apt-get at that directory alone, and for SSH goes on to change the firewall and start the
 * service. InstallSSH runs these steps in order and stops at the first failure, so port 22 opens
 * only once the server package is installed, and the service is enabled only once the rule is in
 * place. A later failure does not undo earlier steps; only the temporary directory is removed
 * again.
 */
#include "storageadmin/package_bundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "files/atomic_file.hpp"
#include "files/names.hpp"
#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/managed_file.hpp"
#include "tarball/tarball.hpp"
#include "text/ascii.hpp"

namespace vorn::storageadmin {
namespace paths = platform::paths;
namespace {

constexpr auto PackageToolLimit = std::chrono::seconds(120);
constexpr std::string_view LanRule = "tcp dport 8788 accept";
// The form LanRule takes in the file after the change. Neither text is an ending of the other, so
// a file that was already changed is recognised and a second run leaves its text as it is.
constexpr std::string_view ChangedLanRule = "tcp dport { 22, 8788 } accept";
constexpr std::string_view SSHRule = "tcp dport 22 accept";
// Put as a comment on rules inserted into the running firewall, so that a later run finds them in
// the listing and does not insert them twice.
constexpr std::string_view RuleMarker = "korvel-vorn-ssh-lan";

// The name is appended to the destination directory as it stands, so one with a directory part has
// to be turned down here.
bool bundleEntryAllowed(const tarball::Entry& e) {
  return e.regular && files::PlainName(e.name) && (e.name == "Packages.gz" || e.name.ends_with(".deb"));
}

// The temporary package source; gone with this object, whatever happened in it.
struct TemporarySource {
  std::string dir;
  ~TemporarySource() {
    // With an error code, a failed removal is ignored instead of being thrown out of the
    // destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The noninteractive frontend keeps package scripts from waiting for an answer. The time limit
// counts for each call, so an update and an install together may take up to 240 seconds.
Status runPackageTool(const platform::System& sys, std::vector<std::string> args) {
  auto run = process::Command{sys.path(paths::AptGet), std::move(args)}
                 .env("DEBIAN_FRONTEND", "noninteractive")
                 .stdoutTo(process::Output::Inherit)
                 .stderrTo(process::Output::Inherit)
                 .timeout(PackageToolLimit)
                 .run(tasks::Context::background());
  return process::Check(run);
}

// Feeds `input` to nft; a failure carries the tool's own words.
Status runFirewallTool(const platform::System& sys, std::vector<std::string> args, std::string input) {
  auto run = process::Command{sys.path(paths::Nft), std::move(args)}
                 .stdinData(std::move(input))
                 .combineOutput()
                 .outputLimit(64 << 10)
                 .run(tasks::Context::background());
  // The output is combined, so what nft prints on standard error is part of the message. When the
  // run gave no result at all, that part stays empty.
  if (Status st = process::Check(run); !st)
    return Error("configure Vorn OS firewall: " + st.error().text() + ": " +
                 std::string(text::Trim(run ? run->out : std::string())));
  return {};
}

}  // namespace

Status unpackSSHRepository(std::string_view bundle, const std::string& destination) {
  return tarball::EachEntry(bundle, tarball::Limits{}, [&](const tarball::Entry& e) -> Status {
    if (!bundleEntryAllowed(e)) return Error("invalid SSH package archive");
    const std::string path = destination + "/" + e.name;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return SystemError("create " + path, errno);
    // Writing and closing go ahead even after an earlier step failed, so the descriptor is closed
    // in any case and every failure is reported. release() gives up ownership first, which
    // prevents a second close by UniqueFd.
    std::vector<Error> errs;
    // The mode given to open is reduced by the process's umask; this sets exactly 0644.
    if (::fchmod(fd.get(), 0644) != 0) errs.push_back(SystemError("chmod " + path, errno));
    if (Status st = files::WriteAll(fd.get(), e.data); !st) errs.push_back(Wrap("write " + path, st.error()));
    if (::close(fd.release()) != 0) errs.push_back(SystemError("close " + path, errno));
    return joinErrors(errs);
  });
}

Status installBundledPackages(const platform::System& sys, std::string_view bundle, std::string_view label,
                              const std::vector<std::string>& packages) {
  const std::string name(label);
  if (bundle.empty()) return Error("the " + name + " package bundle is unavailable in this Vorn OS release");
  std::string tmpl = sys.path(paths::VarTmp) + "/korvel-vorn-packages-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return SystemError("create package source", errno);
  // mkdtemp has put the real name into tmpl by now. From here on each return removes the directory
  // with its contents.
  TemporarySource source{tmpl};
  // mkdtemp creates the directory with mode 0700, which would shut out the unprivileged user apt
  // can switch to for fetching.
  if (::chmod(source.dir.c_str(), 0755) != 0) return SystemError("chmod " + source.dir, errno);
  if (Status st = unpackSSHRepository(bundle, source.dir); !st) return st;
  const std::string lists = source.dir + "/lists";
  if (::mkdir(lists.c_str(), 0755) != 0) return SystemError("mkdir " + lists, errno);
  const std::string sourcesList = source.dir + "/sources.list";
  files::WriteOptions o;
  o.mode = 0644;
  // The "./" marks a flat source, with index and packages in the directory itself. Unpacking lets
  // only Packages.gz and .deb files through, so there is no signed release file for apt to verify,
  // and the entry tells apt to go on without one.
  if (Status st = files::PublishNew(sourcesList, "deb [trusted=yes] file:" + source.dir + " ./\n", o); !st) return st;

  // Both apt-get calls need the same options, because install looks packages up in the private
  // lists directory that update filled. The system's own source list and drop-ins are left out,
  // and Error-Mode=any turns a failed index fetch into a failed update instead of a warning.
  const std::vector<std::string> options = {
      "-o", "Dir::Etc::sourcelist=" + sourcesList, "-o", "Dir::Etc::sourceparts=-",
      "-o", "Dir::State::lists=" + lists,          "-o", "APT::Update::Error-Mode=any",
  };
  std::vector<std::string> update = options;
  update.push_back("update");
  if (Status st = runPackageTool(sys, update); !st) return Error("read bundled " + name + " packages", st.error());
  std::vector<std::string> install = options;
  install.insert(install.end(), {"install", "-y", "--no-install-recommends"});
  install.insert(install.end(), packages.begin(), packages.end());
  if (Status st = runPackageTool(sys, install); !st) return Error("install bundled " + name + " packages", st.error());
  return {};
}

Status InstallScreenPackages(const platform::System& sys, std::string_view bundle) {
  return installBundledPackages(sys, bundle, "remote screen", {"labwc", "wayvnc"});
}

Status allowSSHOnLAN(const platform::System& sys) {
  const std::string confPath = sys.path(paths::NftablesConf);
  auto conf = files::ReadFile(confPath, 1 << 20);
  if (!conf) return conf.error();

  // Splitting keeps the empty piece after a final newline, so joining gives back the same bytes:
  // "a\nb\n" becomes "a", "b" and "", and then "a\nb\n" again.
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = conf->find('\n', start);
    lines.emplace_back(conf->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> rules;
  for (std::string& line : lines) {
    const std::string_view trimmed = text::Trim(line);
    if (!trimmed.starts_with("ip saddr ") && !trimmed.starts_with("ip6 saddr ")) continue;
    if (trimmed.ends_with(LanRule)) {
      rules.push_back("insert rule inet vorn input " + replaceFirst(trimmed, LanRule, SSHRule));
      line = replaceFirst(line, LanRule, ChangedLanRule);
    } else if (trimmed.ends_with(ChangedLanRule)) {
      // A file changed earlier still yields its rules, because the running firewall may lack them.
      rules.push_back("insert rule inet vorn input " + replaceFirst(trimmed, ChangedLanRule, SSHRule));
    }
  }
  // Exactly two lines must match, in either form. Up to this point nothing has been changed, so a
  // customised firewall is left as it was.
  if (rules.size() != 2) return Error("the Vorn OS firewall has custom rules and needs a LAN rule for SSH on port 22");
  std::string changed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) changed += '\n';
    changed += lines[i];
  }

  if (Status st = runFirewallTool(sys, {"--check", "-f", "-"}, changed); !st) return st;
  auto listing = process::Command{sys.path(paths::Nft), {"-n", "list", "chain", "inet", "vorn", "input"}}
                     .outputLimit(1 << 20)
                     .run(tasks::Context::background());
  if (Status st = process::Check(listing); !st) return Error("read the active Vorn OS firewall", st.error());
  // The port counts as open when the chain shows the combined rule, as loaded from a changed file,
  // or the marker of an earlier insert.
  if (listing->out.find(ChangedLanRule) == std::string::npos && listing->out.find(RuleMarker) == std::string::npos) {
    std::string add;
    // Both rules go to nft in one input, which it applies as a whole or not at all. "insert" puts
    // them at the head of the chain, ahead of any rule that would drop the traffic.
    for (const std::string& rule : rules) add += rule + " comment \"" + std::string(RuleMarker) + "\"\n";
    if (Status st = runFirewallTool(sys, {"-f", "-"}, add); !st) return st;
  }
  // The file comes last, so a refused insert leaves it untouched. If this write fails, the next
  // run finds the marker and has only the file left to write.
  return installManagedFile(confPath, changed);
}

Status InstallSSH(const platform::System& sys, std::string_view bundle, std::ostream& out) {
  if (Status st = installBundledPackages(sys, bundle, "SSH", {"openssh-server"}); !st) return st;
  if (Status st = allowSSHOnLAN(sys); !st) return st;
  auto run = process::Command{sys.path(paths::Systemctl), {"enable", "--now", "ssh.service"}}
                 .stdoutTo(process::Output::Inherit)
                 .stderrTo(process::Output::Inherit)
                 .run(tasks::Context::background());
  if (Status st = process::Check(run); !st) return Error("start SSH", st.error());
  out << "SSH ready on port 22. Connect from Korvel Desk using your Vorn OS address and login.\n";
  return {};
}

}  // namespace vorn::storageadmin
