#pragma once
// The dashboard's start-up task that asks the helper to set up the appliance's services:
// a few attempts some seconds apart, each skipped while a backend install is pending.
#include <chrono>
#include <functional>
#include <stop_token>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

struct ServicesRequestPlan {
  int attempts = 12;
  std::chrono::milliseconds pause{5000};  // after every attempt that did not succeed
  // The request itself; empty means the helper's real client.
  std::function<Status()> request;
};

// Returns at the first success, after the last attempt's pause, or when `stop` fires.
void RunServicesRequest(const platform::System& sys, const ServicesRequestPlan& plan, std::stop_token stop = {});

// Runs it on a thread of its own that lives as long as the process.
void StartServicesRequest(const platform::System& sys);

}  // namespace vorn::backend
