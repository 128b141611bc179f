#pragma once
// The machine a real helper process needs, made inside a private mount namespace only (see
// mount_namespace.hpp): tmpfs over /run, /var/lib, /usr/local/bin and /srv, an overlay over
// /etc whose writes stay in the namespace, and a tmpfs recordings volume.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::testing {

// Makes the mounts (and tmpfs over each of `more`), the overlay's layers under `scratch`
// (a folder below /run); false after a note on standard error when a mount is refused.
bool mountHelperMachine(const std::string& scratch, const std::vector<const char*>& more = {});

// Whole files of the namespace's paths; writeText makes the parents.
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace vorn::testing
