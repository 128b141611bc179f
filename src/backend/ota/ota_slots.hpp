#pragma once
// The A/B slots of the over-the-air updater: which slot the executable runs from, and the
// switch that fills the other slot and points the executable's link at it. A power cut
// between any two steps leaves an executable that starts: the live slot is never touched,
// and the new file is on disk before the one rename that makes it live.
#include <cstdint>
#include <functional>
#include <string>

#include "errors/error.hpp"
#include "tasks/context.hpp"
#include "updates/release.hpp"

namespace vorn::backend {

inline constexpr std::string_view SlotA = "slot_a";
inline constexpr std::string_view SlotB = "slot_b";

// The slot the executable's link points into. Only when it points into neither (the
// executable was installed another way, or is missing) does the active_slot file decide;
// any content there but "slot_b" is "slot_a".
std::string readActiveSlot(const std::string& root, const std::string& executable);
std::string otherSlot(std::string_view slot);

// The release the executable runs from a slot: kept in the slot beside it, so it changes
// with the link and with nothing else.
struct SlotRelease {
  bool live = false;  // the executable points into an over-the-air slot holding a record
  std::uint64_t sequence = 0;
  std::string version;
};
SlotRelease installedSlotRelease(const std::string& root, const std::string& executable);

// The steps of a switch; the hook runs after each one.
enum class SwitchStep {
  Wiped = 1,     // the inactive slot is empty
  Filled,        // unpacked or copied, not yet checked
  Checked,       // the executable in the slot is a regular file of the signed release
  Durable,       // the slot's files and its release record are on disk
  Locked,        // the install lock is held and no install is pending
  LinkMade,      // the ".next" link points at the new executable
  Switched,      // the link replaced the executable
  SlotFilesWritten,
};
// An error from the hook stops the switch right there, as a power cut would.
using SwitchHook = std::function<Status(SwitchStep)>;

struct SlotSwitch {
  std::string root;          // the over-the-air directory
  std::string executable;    // the executable the appliance starts
  std::string installLock;   // the updater's install lock
  std::string installState;  // backend.json
  std::string download;      // the downloaded archive or executable
  updates::Manifest release; // the signed manifest the download must match
  std::string version;       // the offer's version text, reported after the switch
  SwitchHook afterStep;
};

// Limits of an unpacked release.
inline constexpr std::uint64_t MaxSlotExecutable = 268435456;
inline constexpr std::uint64_t MaxSlotTotal = 536870912;
inline constexpr std::uint64_t MaxSlotEntries = 256;

// The switch; the new slot's name. While the executable is not yet a slot's link, a copy
// of it is kept in the other slot, so the previous slot always holds a release that starts.
Result<std::string> switchOTASlot(const SlotSwitch& s);

}  // namespace vorn::backend
