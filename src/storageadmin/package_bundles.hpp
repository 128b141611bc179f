#pragma once
// Operating-system packages that travel inside the executable: a gzip-compressed tar of
// Debian packages and their flat index, installed through a private package source that
// offers nothing else, and the SSH server's installation with its firewall rule.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

// Installs `packages` from `bundle` with apt-get; `label` names the bundle in errors
// ("SSH", "remote screen"). An empty bundle fails before anything is touched.
Status installBundledPackages(const platform::System& sys, std::string_view bundle, std::string_view label,
                              const std::vector<std::string>& packages);
// The compositor and screen server of the remote-screen kiosk.
Status InstallScreenPackages(const platform::System& sys, std::string_view bundle);

// Writes each file of `bundle` into the existing directory `destination`, created new with
// mode 0644. Only regular files named "Packages.gz" or "*.deb" without a directory part
// are taken; anything else fails with "invalid SSH package archive".
Status unpackSSHRepository(std::string_view bundle, const std::string& destination);

// Opens port 22 to the LAN beside the dashboard's LAN port: in the firewall's file and in
// the running rules, each only after the new file passed the firewall tool's check.
Status allowSSHOnLAN(const platform::System& sys);

// The `ssh` sub-command: the OpenSSH server from `bundle`, the firewall rule, the service;
// the ready line goes to `out`.
Status InstallSSH(const platform::System& sys, std::string_view bundle, std::ostream& out);

}  // namespace vorn::storageadmin
