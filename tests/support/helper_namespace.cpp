/*
 * Turns a mount namespace that is already private into the machine a helper expects, and reads and
 * writes whole files in it. mountHelperMachine stops at the first refused mount and undoes
 * nothing, so what it has mounted lasts until the namespace ends.
 */
#include "support/helper_namespace.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"
#include "support/mount_namespace.hpp"

namespace vorn::testing {

bool mountHelperMachine(const std::string& scratch, const std::vector<const char*>& more) {
  // Private propagation comes first: under a shared mount, the mounts below would spread to its
  // peer namespaces.
  if (!mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE)) return false;
  std::vector<const char*> dirs = {"/run", "/var/lib", "/usr/local/bin", "/srv"};
  dirs.insert(dirs.end(), more.begin(), more.end());
  for (const char* dir : dirs)
    if (!mountOrNote("tmpfs", dir, "tmpfs", 0)) return false;
  // The layers can be made only after the tmpfs over /run is in place, as that mount would hide
  // them.
  const std::string upper = scratch + "/etc-upper", work = scratch + "/etc-work";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  if (!mountOrNote("overlay", "/etc", "overlay", 0, ("lowerdir=/etc,upperdir=" + upper + ",workdir=" + work).c_str()))
    return false;
  const std::string volume(platform::paths::RecordingsVolume);
  std::filesystem::create_directories(volume);
  return mountOrNote("tmpfs", volume.c_str(), "tmpfs", 0);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before chmod
  // sets the mode regardless of the umask.
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace vorn::testing
