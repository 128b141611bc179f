/*
 * Splits each line at " - ", because the number of optional fields before it varies.
 */
#include "mounted/mount_table.hpp"

#include "text/ascii.hpp"
#include "text/lines.hpp"

namespace vorn::mounted {

void EachMount(std::string_view mountinfo, const std::function<bool(const MountLine&)>& fn) {
  text::EachLine(mountinfo, [&](std::string_view line) {
    const std::size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) return true;
    const auto before = text::Fields(line.substr(0, sep));
    const auto after = text::Fields(line.substr(sep + 3));
    // "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" has seven fields before and three after;
    // before[4] is "/mnt".
    if (before.size() < 6 || after.size() < 3) return true;
    return fn(MountLine{before[0], before[4], before[5], after[0], after[1], after[2]});
  });
}

}  // namespace vorn::mounted
