// Package bundles and the SSH installation against fake apt-get, nft and systemctl at their
// paths in a temporary root: what each was asked, with what input, and what was left behind.
#include "storageadmin/package_bundles.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/tar_archive.hpp"
#include "support/temp_root.hpp"

namespace vorn::storageadmin {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using vorn::testing::FakeProgram;
using vorn::testing::TarEntry;
using vorn::testing::TarGz;
using vorn::testing::TempRoot;

// The file names matter as much as the contents: the install test expects apt-get to be asked for
// "labwc" and "wayvnc", the part of each .deb name before the first underscore.
const std::string GoodBundle = TarGz({
    {"Packages.gz", AE_IFREG, "index"},
    {"labwc_0.7_amd64.deb", AE_IFREG, "compositor"},
    {"wayvnc_0.8_amd64.deb", AE_IFREG, "screen server"},
});

// The LAN rules of the image's firewall file, the IPv6 one indented with tabs.
const std::string Firewall =
    "table inet vorn {\n"
    "  chain input {\n"
    "    type filter hook input priority 0; policy drop;\n"
    "    ip saddr { 10.0.0.0/8, 192.168.0.0/16 } tcp dport 8788 accept\n"
    "\t\tip6 saddr fe80::/10 tcp dport 8788 accept\n"
    "  }\n"
    "}\n";
// Firewall with the port of both LAN rules widened from 8788 to { 22, 8788 }. The rest, down to
// the tabs before the IPv6 rule, must come through byte for byte, because the tests compare the
// whole file.
const std::string Opened =
    "table inet vorn {\n"
    "  chain input {\n"
    "    type filter hook input priority 0; policy drop;\n"
    "    ip saddr { 10.0.0.0/8, 192.168.0.0/16 } tcp dport { 22, 8788 } accept\n"
    "\t\tip6 saddr fe80::/10 tcp dport { 22, 8788 } accept\n"
    "  }\n"
    "}\n";
// The rules sent to the running chain. They repeat the source addresses of the file's two LAN
// rules but name port 22 alone, and they carry a comment as a mark. The repeat run feeds these
// same lines back as the listing, so they must be recognised as already present.
const std::string Inserted =
    "insert rule inet vorn input ip saddr { 10.0.0.0/8, 192.168.0.0/16 } tcp dport 22 accept comment \"korvel-vorn-ssh-lan\"\n"
    "insert rule inet vorn input ip6 saddr fe80::/10 tcp dport 22 accept comment \"korvel-vorn-ssh-lan\"\n";

// root has to stay the first member: members are initialised in declaration order, and sys, seen
// and the fakes are all built from it. The apt body appends with >>, so one log holds both apt-get
// runs, while the nft body overwrites with >, so /nft-check and /nft-apply hold the last input
// only.
struct Machine {
  TempRoot root;
  platform::System sys = root.system();
  std::string seen = root.path("/apt-seen");
  // Notes what the package source held when apt-get ran, and who may read it.
  FakeProgram apt{root, paths::AptGet,
                  "for a in \"$@\"; do case \"$a\" in Dir::Etc::sourcelist=*) src=\"${a#Dir::Etc::sourcelist=}\";; esac; done\n"
                  "d=$(dirname \"$src\"); { echo \"$DEBIAN_FRONTEND\"; cat \"$src\"; stat -c '%n %a' \"$d\" \"$d\"/*; } >> " +
                      root.path("/apt-seen") + "\n"};
  // The check's and the apply's input are kept; the listing is whatever nft-listing holds.
  FakeProgram nft{root, paths::Nft,
                  "case \"$1\" in --check) cat > " + root.path("/nft-check") + "; exit 0;; -n) cat " +
                      root.path("/nft-listing") + " 2>/dev/null; exit 0;; -f) cat > " + root.path("/nft-apply") +
                      ";; esac\n"};
  FakeProgram systemctl{root, paths::Systemctl};
  // sourceLeft() needs this directory, since is_empty throws on a path that does not exist.
  Machine() { fs::create_directories(root.path(paths::VarTmp)); }
  bool sourceLeft() const { return !fs::is_empty(root.path(paths::VarTmp)); }
};

std::string errorText(const Status& st) { return st ? std::string("ok") : st.error().text(); }

TEST(PackageBundles, EmptyBundlesOfThisReleaseTouchNothing) {
  Machine m;
  EXPECT_EQ(errorText(InstallScreenPackages(m.sys, "")),
            "the remote screen package bundle is unavailable in this Vorn OS release");
  std::ostringstream out;
  // This file is one that allowSSHOnLAN would widen, so finding it unchanged shows that an empty
  // bundle stops InstallSSH before the firewall step.
  m.root.write(paths::NftablesConf, Firewall);
  EXPECT_EQ(errorText(InstallSSH(m.sys, "", out)), "the SSH package bundle is unavailable in this Vorn OS release");
  EXPECT_TRUE(m.apt.calls().empty());
  EXPECT_TRUE(m.nft.calls().empty());
  EXPECT_TRUE(m.systemctl.calls().empty());
  EXPECT_EQ(m.root.read(paths::NftablesConf), Firewall);
  EXPECT_FALSE(m.sourceLeft());
  EXPECT_EQ(out.str(), "");
}

TEST(PackageBundles, InstallsOnlyFromTheBundlesOwnSource) {
  Machine m;
  ASSERT_EQ(errorText(InstallScreenPackages(m.sys, GoodBundle)), "ok");
  auto calls = m.apt.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The test knows just the prefix of the directory's name, so it takes the full path from the
  // first call, where argument 0 is "-o" and argument 1 the source list setting.
  const std::string sources = calls[0][1].substr(std::string("Dir::Etc::sourcelist=").size());
  const std::string dir = fs::path(sources).parent_path().string();
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(m.root.path(paths::VarTmp)));
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("korvel-vorn-packages-"));
  // These settings keep apt-get to the bundle: one source list, no directory of further sources,
  // package lists kept beside it, and an update that fails on a failed fetch instead of warning.
  // The four pairs make eight arguments, so the command itself is the ninth.
  const std::vector<std::string> options = {"-o", "Dir::Etc::sourcelist=" + dir + "/sources.list",
                                            "-o", "Dir::Etc::sourceparts=-",
                                            "-o", "Dir::State::lists=" + dir + "/lists",
                                            "-o", "APT::Update::Error-Mode=any"};
  auto update = options;
  update.push_back("update");
  auto install = options;
  install.insert(install.end(), {"install", "-y", "--no-install-recommends", "labwc", "wayvnc"});
  EXPECT_EQ(calls[0], update);
  EXPECT_EQ(calls[1], install);

  // What the fake apt-get saw: the frontend setting, the text of sources.list, then the name and
  // mode of the directory and its entries. The modes let other users read, which apt needs when it
  // fetches as its own unprivileged user. The entries follow the shell's glob order by byte value,
  // so "Packages.gz" with its capital comes before "labwc".
  const std::string held = "noninteractive\ndeb [trusted=yes] file:" + dir + " ./\n" + dir + " 755\n" + dir +
                           "/Packages.gz 644\n" + dir + "/labwc_0.7_amd64.deb 644\n" + dir + "/lists 755\n" + dir +
                           "/sources.list 644\n" + dir + "/wayvnc_0.8_amd64.deb 644\n";
  // Twice, since update and install must both find the complete directory; it may be removed only
  // after the second run.
  EXPECT_EQ(m.root.read("/apt-seen"), held + held);
  EXPECT_FALSE(m.sourceLeft());
}

// A refused archive must leave nothing behind even when an acceptable entry came first, as
// Packages.gz does before postinst.sh. The repeated name differs from the other cases: both
// entries are acceptable by name and kind, so the failure comes from creating the file, and only
// the start of that message is compared.
TEST(PackageBundles, ArchivesWithAnythingButFlatPackagesAreRefused) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::string invalid = "invalid SSH package archive";
  const std::vector<Case> cases = {
      {"a directory", {{"pool", AE_IFDIR}}, invalid},
      {"a file in a directory", {{"pool/x.deb", AE_IFREG, "x"}}, invalid},
      {"a climbing name", {{"../x.deb", AE_IFREG, "x"}}, invalid},
      {"a dotted name", {{"./x.deb", AE_IFREG, "x"}}, invalid},
      {"another kind of file", {{"Packages.gz", AE_IFREG, "i"}, {"postinst.sh", AE_IFREG, "#!/bin/sh"}}, invalid},
      {"a symbolic link", {{"x.deb", AE_IFLNK, "", "/etc/shadow"}}, invalid},
      {"a hard link", {{"a.deb", AE_IFREG, "a"}, {"b.deb", AE_IFREG, "", "a.deb"}}, invalid},
      {"a device", {{"x.deb", AE_IFCHR}}, invalid},
      {"the same name twice", {{"a.deb", AE_IFREG, "a"}, {"a.deb", AE_IFREG, "b"}}, "create "},
  };
  for (const Case& c : cases) {
    Machine m;
    std::string got = errorText(InstallScreenPackages(m.sys, TarGz(c.entries)));
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.what << ": " << got;
    EXPECT_TRUE(m.apt.calls().empty()) << c.what;
    EXPECT_FALSE(m.sourceLeft()) << c.what;
  }
  Machine m;
  EXPECT_NE(errorText(InstallScreenPackages(m.sys, "not an archive")), "ok");
  EXPECT_FALSE(m.sourceLeft());
}

TEST(PackageBundles, PackageToolFailuresNameTheStep) {
  Machine m;
  m.apt.setBody("exit 100");
  EXPECT_EQ(errorText(InstallScreenPackages(m.sys, GoodBundle)), "read bundled remote screen packages: exit status 100");
  // "$9" is the command word after the eight option arguments, so update succeeds here and install
  // ends with 3.
  m.apt.setBody("case \"$9\" in update) exit 0;; esac; exit 3");
  EXPECT_EQ(errorText(InstallScreenPackages(m.sys, GoodBundle)), "install bundled remote screen packages: exit status 3");
  EXPECT_FALSE(m.sourceLeft());
}

TEST(SSHOnLAN, OpensPortTwentyTwoInTheFileAndTheRunningRulesOnce) {
  Machine m;
  m.root.write(paths::NftablesConf, Firewall);
  ASSERT_EQ(errorText(allowSSHOnLAN(m.sys)), "ok");
  EXPECT_EQ(m.root.read("/nft-check"), Opened);
  EXPECT_EQ(m.root.read("/nft-apply"), Inserted);
  EXPECT_EQ(m.root.read(paths::NftablesConf), Opened);
  // The order is part of the contract: the new file text is checked first, then the running chain
  // is listed, and rules are applied last. The listing file does not exist yet, so the fake prints
  // nothing and both rules are needed.
  EXPECT_EQ(m.nft.callLines(), (std::vector<std::string>{"--check -f -", "-n list chain inet vorn input", "-f -"}));

  // Run again: the file is already open and the running chain carries the marked rules.
  m.root.write("/nft-listing", Inserted);
  // Removed so that its absence after the next run proves that nothing was applied.
  fs::remove(m.root.path("/nft-apply"));
  ASSERT_EQ(errorText(allowSSHOnLAN(m.sys)), "ok");
  EXPECT_FALSE(m.root.exists("/nft-apply"));
  EXPECT_EQ(m.root.read("/nft-check"), Opened);
  EXPECT_EQ(m.root.read(paths::NftablesConf), Opened);

  // A running chain with the widened rule (loaded from the file at boot) needs nothing either.
  m.root.write("/nft-listing", "ip saddr 10.0.0.0/8 tcp dport { 22, 8788 } accept\n");
  // This listing has neither the comment mark nor an IPv6 rule; the port set { 22, 8788 } is
  // enough.
  ASSERT_EQ(errorText(allowSSHOnLAN(m.sys)), "ok");
  EXPECT_FALSE(m.root.exists("/nft-apply"));
}

// The first three files hold one, three and no LAN rules for port 8788, against the two in
// Firewall, and are refused as custom. In the last two the file is fine but nft fails, and the
// error ends with whatever nft wrote to standard error.
TEST(SSHOnLAN, CustomFirewallsAndFailedChecksChangeNothing) {
  const std::string custom = "the Vorn OS firewall has custom rules and needs a LAN rule for SSH on port 22";
  struct Case {
    const char* what;
    std::string conf;
    std::string nftBody;  // empty: the machine's fake
    std::string error;
  };
  const std::vector<Case> cases = {
      {"IPv4 only", "ip saddr 10.0.0.0/8 tcp dport 8788 accept\n", "", custom},
      {"three LAN rules",
       "ip saddr 10.0.0.0/8 tcp dport 8788 accept\nip saddr 172.16.0.0/12 tcp dport 8788 accept\n"
       "ip6 saddr fe80::/10 tcp dport 8788 accept\n",
       "", custom},
      {"rules for another port", "ip saddr 10.0.0.0/8 tcp dport 9000 accept\nip6 saddr fe80::/10 tcp dport 9000 accept\n", "",
       custom},
      {"the check fails", Firewall, "echo 'Error: syntax error' >&2; exit 1",
       "configure Vorn OS firewall: exit status 1: Error: syntax error"},
      {"the listing fails", Firewall, "case \"$1\" in -n) exit 2;; esac; cat > /dev/null",
       "read the active Vorn OS firewall: exit status 2"},
  };
  for (const Case& c : cases) {
    Machine m;
    m.root.write(paths::NftablesConf, c.conf);
    if (!c.nftBody.empty()) m.nft.setBody(c.nftBody);
    EXPECT_EQ(errorText(allowSSHOnLAN(m.sys)), c.error) << c.what;
    EXPECT_EQ(m.root.read(paths::NftablesConf), c.conf) << c.what;
    EXPECT_FALSE(m.root.exists("/nft-apply")) << c.what;
    // The replaced bodies never write /nft-apply, so in the last two cases its absence would prove
    // nothing; the recorded arguments do.
    for (const std::string& call : m.nft.callLines()) EXPECT_NE(call, "-f -") << c.what;
  }
  Machine m;
  EXPECT_NE(errorText(allowSSHOnLAN(m.sys)), "ok");  // no firewall file at all
}

TEST(SSHInstall, PackagesFirewallThenTheService) {
  Machine m;
  m.root.write(paths::NftablesConf, Firewall);
  const std::string bundle = TarGz({{"Packages.gz", AE_IFREG, "i"}, {"openssh-server_9.2_amd64.deb", AE_IFREG, "ssh"}});
  std::ostringstream out;
  ASSERT_EQ(errorText(InstallSSH(m.sys, bundle, out)), "ok");
  ASSERT_EQ(m.apt.calls().size(), 2u);
  EXPECT_EQ(m.apt.calls()[1].back(), "openssh-server");
  EXPECT_EQ(m.root.read(paths::NftablesConf), Opened);
  EXPECT_EQ(m.systemctl.callLines(), std::vector<std::string>{"enable --now ssh.service"});
  EXPECT_EQ(out.str(), "SSH ready on port 22. Connect from Korvel Desk using your Vorn OS address and login.\n");

  // A service that will not start is the last step's failure; the firewall stays open.
  m.systemctl.setBody("exit 5");
  std::ostringstream again;
  EXPECT_EQ(errorText(InstallSSH(m.sys, bundle, again)), "start SSH: exit status 5");
  // The ready message may be written only once the service has started, so this run prints
  // nothing.
  EXPECT_EQ(again.str(), "");
}

}  // namespace
}  // namespace vorn::storageadmin
