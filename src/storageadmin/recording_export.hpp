#pragma once
// Saving a recording on a USB drive: the helper mounts the chosen drive in a private
// directory, receives exactly the announced number of raw bytes over the connection into a
// hidden file, makes it durable, names it "Korvel-NN.<format>" and unmounts the drive, so it
// can be pulled as soon as the answer arrives.
#include <chrono>
#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/helper_connection.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

inline constexpr std::int64_t MaxFat32FileBytes = 4294967295;        // the largest FAT32 file

// The folder the exports go to, at the drive's root.
inline constexpr std::string_view ExportFolder = "Korvel Vorn OS";

struct ExportLimits {
  // Listing and mounting the drive.
  std::chrono::steady_clock::duration commands = std::chrono::minutes(32);
  std::chrono::steady_clock::duration unmount = std::chrono::seconds(5);
  // Receiving the file; the helper's unit ends the process at the same time anyway.
  std::chrono::steady_clock::duration copy = std::chrono::minutes(35);
};

// The whole export on the connection: it writes the interim answer itself and returns the
// final Result.
Result exportRecording(const platform::System& sys, HelperConnection& conn, const RecordingExport& request,
                       const ExportLimits& limits = {});

// The part on the mounted drive: folder, hidden file, interim answer, the bytes, fsync and
// the final name (returned without the folder). Nothing of it is left open or behind on
// the drive when it returns, apart from the named file on success.
vorn::Result<std::string> writeRecordingExport(const std::string& mountDir, HelperConnection& conn,
                                               const RecordingExport& request, const ExportLimits& limits = {});

// Unmounts the export's mount directory.
Status unmountExportUSB(const platform::System& sys, const std::string& mountDir, const ExportLimits& limits = {});

// "Korvel-01", "Korvel-02", ... "Korvel-100": at least two digits.
std::string exportFileStem(int n);

}  // namespace vorn::storageadmin
