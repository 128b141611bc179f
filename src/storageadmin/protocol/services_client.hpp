#pragma once
// The dashboard's start-up request that asks the helper to set up the appliance's services.
#include <chrono>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

struct ServicesClientLimits {
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds exchange{28000};
};

// One exchange on the helper's socket. A refusal is an error whose text is the helper's
// sentence; connection, writing and decoding errors are returned as they are.
Status RequestApplianceServices(const platform::System& sys, const ServicesClientLimits& limits = {});

}  // namespace vorn::storageadmin
