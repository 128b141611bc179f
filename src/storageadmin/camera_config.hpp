#pragma once
// The helper's camera actions. A camera is a set of root-owned files in the cameras folder
// ("<name>.rtsp" is the camera itself, "<name>.conf" its settings at creation, "<name>.policy"
// later changes) and one instance of the recorder's template unit. Every file is written
// whole and published atomically; actions exclude each other through a lock that never waits.
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

// Takes the camera configuration lock and performs the change the camera asks for:
// deletion, installation, policy or source change, or else creation.
Result configureCamera(const platform::System& sys, const tasks::Context& ctx, const Camera& camera);

// Replaces one camera file and restarts the camera's recorder when it runs; `label` names
// the file in the answer. The caller holds the camera configuration lock.
Result changeCameraConfig(const platform::System& sys, const tasks::Context& ctx, const std::string& name,
                          const std::string& rtspPath, const std::string& destination, std::string_view content,
                          std::string_view label);

// Writes a temporary ".camera-*" file (mode 0600) in the cameras folder and publishes it at
// `destination`: by rename when replacing, else by hard link, which never overwrites.
Status publishConfig(const std::string& destination, std::string_view content, bool replace);

// The cameras named by "<name>.rtsp" entries of the cameras folder, in name order.
std::vector<std::string> configuredCameras(const platform::System& sys);

// Where a camera's file lives: the cameras folder, the name and the extension (".rtsp").
std::string cameraFile(const platform::System& sys, const std::string& name, std::string_view extension);

}  // namespace vorn::storageadmin
