#pragma once
// The dashboard's start-up task that asks the helper to set up the appliance's services:
// a few attempts some seconds apart, each skipped while a backend install is pending.
#include <chrono>
#include <functional>
#include <stop_token>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {

struct ServicesRequestPlan {
  int attempts = 12;
  std::chrono::milliseconds pause{5000};  // after every attempt that did not succeed
  // The request itself; empty means the helper's real client.
  std::function<Status()> request;
};

// Returns at the first success, after the last attempt's pause, or when `stop` fires.
void RunServicesRequest(const platform::System& sys, const ServicesRequestPlan& plan, std::stop_token stop = {});

// Runs it as a task of `group`: stopping the group ends its wait and joins it.
void StartServicesRequest(tasks::Group& group, const platform::System& sys);

}  // namespace vorn::backend
