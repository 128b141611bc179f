#pragma once
// One-time administrator codes: issued by a root shell on the appliance, used up by the
// helper. One code at a time, valid five minutes, one use; a waiting lock orders both sides.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

inline constexpr std::chrono::seconds CodeLifetime{300};

// Runs `action` holding the code lock, waiting for it as long as needed.
Status locked(const platform::System& sys, const std::function<Status()>& action);

// Makes a new code, replaces the code file and prints
// "<label> approval code (one use, expires in five minutes): <code>" to `out`.
Status IssueCode(const platform::System& sys, std::string_view label, std::ostream& out);

// True when `code` is the current unexpired code; it is then used up.
bool consumeCode(const platform::System& sys, std::string_view code);

}  // namespace vorn::storageadmin
