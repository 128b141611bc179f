#pragma once
// The phone's copy of the appliance's settings: the backup that reads cameras, storage
// roles, clip length, restart time and time zone, and the restore that applies one copy
// on the machine it came from. A restore that stops half way leaves a marker naming its
// backup, so the next attempt with the same backup carries on past what is done.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/system.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

// One limit for every command and camera action of a restore.
inline constexpr std::chrono::seconds RestoreBudget{300};

// This machine's recovery id (64 lower-case hex digits), or "" when nothing identifies it.
std::string hardwareRecoveryID(const platform::System& sys);

// The compact encoding every comparison of backups uses.
std::string encodeBackup(const ConfigurationBackup& backup);

Result backupConfiguration(const platform::System& sys);
// `denied` only for a backup of another machine.
Result restoreConfiguration(const platform::System& sys, const ConfigurationBackup& backup,
                            std::chrono::steady_clock::duration budget = RestoreBudget);

}  // namespace vorn::storageadmin
