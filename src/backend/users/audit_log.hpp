#pragma once
// The append-only audit log of security-relevant actions, kept in the forensic vault.
// Callers record an event and go on with their action whatever the outcome; a failure is
// logged with the event's action, so a lost row is at least visible in the journal.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.hpp"

namespace vorn::backend {

class ForensicVault;

// The three roles of the dashboard.
inline constexpr std::string_view RoleGuardView = "GUARD_VIEW";
inline constexpr std::string_view RoleInvestigator = "INVESTIGATOR";
inline constexpr std::string_view RoleAdmin = "ADMIN";

// True for exactly one of the three role texts.
bool validRole(std::string_view role);

// One detail of an event; details are stored as a JSON object with sorted keys.
using AuditValue = std::variant<bool, std::int64_t, double, std::string>;
using AuditDetails = std::map<std::string, AuditValue>;

// Appends one row: a blank actor is stored as "system", a role other than the three as
// "ADMIN"; details that JSON cannot hold (a non-finite number) are stored as "{}";
// `sha256Hash` is the hex digest of the artefact the event concerns, or empty.
Status recordAuditEvent(ForensicVault& vault, std::string_view actor, std::string_view role, std::string_view action,
                        std::string_view target, const AuditDetails& details, std::string_view sha256Hash = {});

}  // namespace vorn::backend
