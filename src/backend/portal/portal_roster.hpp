#pragma once
// The roster sync: the portal's people (students, employees, visitors) enrolled into the
// known faces through the face embedder, so that face recognition names them.
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "json/fields.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

class aiStage;
class pendrixLink;

struct pendrixRosterPerson {
  std::string person_id;
  std::string full_name;
  std::string role;
  std::string department_or_class;
  std::vector<std::string> photo_urls;
  void fromJson(json::Fields& f);
};

struct pendrixRosterResponse {
  std::string tenant_id;
  int count = 0;
  std::vector<pendrixRosterPerson> roster;
  void fromJson(json::Fields& f);
};

inline constexpr std::size_t PendrixBodyLimit = 4u << 20;  // a roster or a photo

// The portal's roster answer; an error for anything that is not one.
Result<pendrixRosterResponse> ReadPendrixRoster(std::string_view body);

// True for a JPEG or PNG within the caps of pictures from outside (4096 px a side,
// 32,000,000 pixels), read from its header before anything is decoded.
bool UsableRosterPhoto(std::string_view image);

// Fetches the roster and enrols each person from the first photo that gives a face; the
// number enrolled. The outcome is kept in the settings (lastSyncAt and lastSyncCount, or
// lastError). Without `stage` (or its store) the sync succeeds with 0. Without `client` one
// with a 15 s time-out is made.
Result<int> syncPendrixRoster(pendrixLink& link, aiStage* stage, const tasks::Context& ctx,
                              const http::Client* client = nullptr);

}  // namespace vorn::backend
