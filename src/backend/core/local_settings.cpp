#include "backend/core/local_settings.hpp"

#include "files/names.hpp"
#include "files/atomic_file.hpp"
#include "json/encode.hpp"

namespace vorn::backend {
namespace {

Status saveText(const std::string& directory, const std::string& fileName, std::string text) {
  // An empty directory would put the file at the file system's root; a separator in the
  // name would put the temporary file somewhere else than the target.
  if (directory.empty()) return Error("save " + fileName + ": no state directory");
  if (!files::PlainName(fileName))
    return Error("save settings: invalid file name \"" + fileName + "\"");
  files::WriteOptions options;
  options.mode = 0600;
  options.tempPrefix = "." + fileName + "-";
  options.syncFile = true;
  options.syncDirectory = false;
  return files::WriteReplacing(directory + "/" + fileName, text, options);
}

}  // namespace

Status saveLocalSettings(const std::string& directory, const std::string& fileName, const json::SortedValue& value) {
  return saveText(directory, fileName, json::Encode(value) + "\n");
}

Status saveLocalSettings(const std::string& directory, const std::string& fileName, const json::Value& value) {
  return saveText(directory, fileName, json::EncodeLine(value));
}

}  // namespace vorn::backend
